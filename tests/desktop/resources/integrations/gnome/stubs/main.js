// Stand-in for the shell's main module: the panel's status area and notifications.
export const notifications = [];

export function notify(title, body) {
    notifications.push({title, body});
}

export const panel = {
    statusArea: {},
    addToStatusArea(role, indicator) {
        if (this.statusArea[role])
            throw new Error(`role ${role} already taken`);
        this.statusArea[role] = indicator;
        return indicator;
    },
};
