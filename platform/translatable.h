#pragma once

// Marks a text of code without Qt as one the client translates: the text stays as it is here
// (the source, in Simplified Chinese), Qt's lupdate finds it under `context` (it is told that
// this is QT_TRANSLATE_NOOP), and the window translates it where it shows it.
#define LUMO_TRANSLATE_NOOP(context, text) text
