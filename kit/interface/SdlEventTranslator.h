// SdlEventTranslator: turns one SDL event into the window's own terms
// (NativeEvent), so that BWindow dispatches to its views without knowing
// SDL's event layout, key codes, button numbers or wheel conventions.
//
// Translate() takes over the text that SDL allocated for SDL_DROPFILE and
// SDL_DROPTEXT: it copies the path and frees SDL's copy (SDL_free), so each
// event must be translated exactly once.
#pragma once

#include <kit/support/SupportDefs.h>

#include <SDL.h>

#include <optional>
#include <string>

struct NativeEvent {
    enum class Kind {
        kNone,           // nothing the window acts on
        kResized,        // x, y: the new content width and height in pixels
        kMoved,          // x, y: the new position of the frame
        kExposed,        // shown or uncovered: present the frame again
        kMouseLeft,      // the pointer left the window
        kCloseRequested, // the user asked to close the window
        kMouseDown,      // x, y: window coordinates; buttons: the button's mask
        kMouseUp,        //   (0 for a button the kit does not name)
        kMouseMoved,     // x, y: window coordinates
        kWheel,          // dx, dy: positive dy scrolls down, positive dx right
        kKey,            // bytes: UTF-8 text, or one B_* key code byte
        kDropBegin,
        kDropFile, // path: the dropped file (absent when SDL gave none)
        kDropComplete,
    };

    Kind kind = Kind::kNone;
    int32 x = 0;
    int32 y = 0;
    uint32 buttons = 0;
    float dx = 0;
    float dy = 0;
    std::string bytes;
    std::optional<std::string> path;
};

class SdlEventTranslator {
public:
    static NativeEvent Translate(const SDL_Event& event);

    // The kit's code for a key that sends no text (arrows, Home, Enter...),
    // 0 for the others (their characters come as SDL_TEXTINPUT).
    static char KeyCode(SDL_Keycode key);
    // The B_*_MOUSE_BUTTON mask of an SDL button number, 0 for others.
    static uint32 ButtonMask(uint8 button);
};
