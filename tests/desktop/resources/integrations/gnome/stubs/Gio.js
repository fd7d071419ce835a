// The real Gio, with a Subprocess that records what it is asked to start.
import RealGio from 'gi://Gio';

export const control = {started: [], failStart: false};

const Subprocess = {
    new: (argv, flags) => {
        if (control.failStart)
            throw new Error('cannot start');
        control.started.push({argv: [...argv], flags});
        return {};
    },
};

export default new Proxy({}, {
    get: (_, key) => (key === 'Subprocess' ? Subprocess : RealGio[key]),
});
