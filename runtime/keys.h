// Reading the key codes that the GUI back end reports. Keys that the window
// system calls special (arrows, function keys, lone modifiers and locks)
// arrive as X key symbols of 0xFE00 and above, whose low byte can look like a
// letter (Left is 0xFF51, 'Q'); modifier state may sit in the bits above.
#ifndef QUILLMOR_RUNTIME_KEYS_H
#define QUILLMOR_RUNTIME_KEYS_H

namespace runtime {

// True for Esc: its character 27 or its key symbol, with or without
// modifier bits above the key's own 16 bits. Every program that ends on Esc
// asks this.
bool isEscapeKey(int key);

// True for the keys that end the programs with a "new cycle on any key" loop:
// Esc, q and Q, with or without modifier bits above the key's own 16 bits.
// Special keys (0xFE00 and above) never end them, Escape's key symbol aside.
bool isQuitKey(int key);

// True for a modifier or lock key pressed alone: Shift, Control, Alt, Meta,
// Super, Hyper, Mode switch, AltGr and the other ISO level and group keys,
// Caps, Shift, Num and Scroll Lock. Such a key is no key press of its own.
bool isModifierKey(int key);

} // namespace runtime

#endif // QUILLMOR_RUNTIME_KEYS_H
