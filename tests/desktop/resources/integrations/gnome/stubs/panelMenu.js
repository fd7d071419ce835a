// Stand-in for PanelMenu.Button: children, a menu and destruction.
import {panel} from './main.js';

class Menu {
    constructor() {
        this.items = [];
    }

    removeAll() {
        this.items = [];
    }

    addMenuItem(item) {
        this.items.push(item);
    }
}

export class Button {
    constructor(menuAlignment, nameText) {
        this.menuAlignment = menuAlignment;
        this.nameText = nameText;
        this.children = [];
        this.menu = new Menu();
        this.destroyed = false;
    }

    add_child(child) {
        this.children.push(child);
    }

    destroy() {
        this.destroyed = true;
        for (const [role, indicator] of Object.entries(panel.statusArea)) {
            if (indicator === this)
                delete panel.statusArea[role];
        }
    }
}
