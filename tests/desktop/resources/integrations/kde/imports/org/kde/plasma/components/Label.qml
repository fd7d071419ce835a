// Stand-in for Plasma's Label: a plain Text keeps the applet's text settings visible.
import QtQuick

Text {}
