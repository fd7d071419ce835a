// Stand-in for Clutter: only what the extension reads.
export default {ActorAlign: {FILL: 0, START: 1, END: 2, CENTER: 3}};
