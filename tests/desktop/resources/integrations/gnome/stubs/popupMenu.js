// Stand-in for the popup menu items: a label text and the "activate" signal.
export class PopupMenuItem {
    constructor(text) {
        this.label = {text};
        this._handlers = [];
    }

    connect(signal, handler) {
        if (signal !== 'activate')
            throw new Error(`unexpected signal ${signal}`);
        this._handlers.push(handler);
        return this._handlers.length;
    }

    activate() {
        for (const handler of this._handlers)
            handler(this);
    }
}

export class PopupSeparatorMenuItem {}
