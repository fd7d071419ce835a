// Stand-in for St: a label that keeps its properties.
class Label {
    constructor(params = {}) {
        this.text = '';
        Object.assign(this, params);
    }
}
export default {Label};
