/*
 * Translates by a switch on the event type, filling the fields its kind needs in a NativeEvent
 * that starts as kNone; an event without a case comes back that way. Typing is split in two:
 * KeyCode serves key presses that have a fixed byte, while SDL_TEXTINPUT supplies the characters.
 * No state is kept between calls, but the string of a drop event is consumed.
 */
#include <kit/interface/SdlEventTranslator.h>

#include <kit/interface/InterfaceDefs.h>

#include <cstring>

char SdlEventTranslator::KeyCode(SDL_Keycode key)
{
    switch (key) {
    case SDLK_UP: return B_UP_ARROW;
    case SDLK_DOWN: return B_DOWN_ARROW;
    case SDLK_LEFT: return B_LEFT_ARROW;
    case SDLK_RIGHT: return B_RIGHT_ARROW;
    case SDLK_HOME: return B_HOME;
    case SDLK_END: return B_END;
    case SDLK_PAGEUP: return B_PAGE_UP;
    case SDLK_PAGEDOWN: return B_PAGE_DOWN;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return B_ENTER;
    case SDLK_TAB: return B_TAB;
    case SDLK_ESCAPE: return B_ESCAPE;
    case SDLK_BACKSPACE: return B_BACKSPACE;
    case SDLK_DELETE: return B_DELETE;
    case SDLK_INSERT: return B_INSERT;
    // 0 can stand for "no code" because none of the bytes returned above is 0.
    default: return 0;
    }
}

uint32 SdlEventTranslator::ButtonMask(uint8 button)
{
    switch (button) {
    case SDL_BUTTON_LEFT: return B_PRIMARY_MOUSE_BUTTON;
    case SDL_BUTTON_RIGHT: return B_SECONDARY_MOUSE_BUTTON;
    case SDL_BUTTON_MIDDLE: return B_TERTIARY_MOUSE_BUTTON;
    default: return 0;
    }
}

NativeEvent SdlEventTranslator::Translate(const SDL_Event& event)
{
    using Kind = NativeEvent::Kind;
    NativeEvent out;
    switch (event.type) {
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        // SDL can send both for one resize, so the same size may arrive twice.
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED:
            out.kind = Kind::kResized;
            out.x = event.window.data1;
            out.y = event.window.data2;
            break;
        case SDL_WINDOWEVENT_MOVED:
            out.kind = Kind::kMoved;
            out.x = event.window.data1;
            out.y = event.window.data2;
            break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN: out.kind = Kind::kExposed; break;
        case SDL_WINDOWEVENT_LEAVE: out.kind = Kind::kMouseLeft; break;
        case SDL_WINDOWEVENT_CLOSE: out.kind = Kind::kCloseRequested; break;
        default: break;
        }
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        out.kind = event.type == SDL_MOUSEBUTTONDOWN ? Kind::kMouseDown : Kind::kMouseUp;
        out.x = event.button.x;
        out.y = event.button.y;
        out.buttons = ButtonMask(event.button.button);
        break;
    case SDL_MOUSEMOTION:
        out.kind = Kind::kMouseMoved;
        out.x = event.motion.x;
        out.y = event.motion.y;
        break;
    case SDL_MOUSEWHEEL: {
        float dx = event.wheel.preciseX;
        float dy = event.wheel.preciseY;
        // An event carrying only whole steps, such as one built by hand, has zero precise values.
        if (dx == 0 && dy == 0) {
            dx = static_cast<float>(event.wheel.x);
            dy = static_cast<float>(event.wheel.y);
        }
        // Flipped values have the opposite sign: y = 1 becomes -1 here and 1 in out.dy, whereas an
        // unflipped 1 gives -1, a scroll up.
        if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
            dx = -dx;
            dy = -dy;
        }
        // SDL counts away from the user as positive; views count downwards.
        out.kind = Kind::kWheel;
        out.dx = dx;
        out.dy = -dy;
        break;
    }
    case SDL_KEYDOWN:
        // A letter key gives 0 and stays kNone; its character comes with the text event, so it is
        // not typed twice.
        if (char code = KeyCode(event.key.keysym.sym); code != 0) {
            out.kind = Kind::kKey;
            out.bytes.assign(1, code);
        }
        break;
    case SDL_TEXTINPUT:
        out.kind = Kind::kKey;
        // strnlen stops at the array's end should the text fill it without a terminator.
        out.bytes.assign(event.text.text, strnlen(event.text.text, sizeof event.text.text));
        break;
    case SDL_DROPBEGIN: out.kind = Kind::kDropBegin; break;
    case SDL_DROPFILE:
        out.kind = Kind::kDropFile;
        if (event.drop.file != nullptr)
            out.path = event.drop.file;
        SDL_free(event.drop.file);
        break;
    // The dropped text is not used, yet it must be freed here; the result stays kNone.
    case SDL_DROPTEXT: SDL_free(event.drop.file); break;
    case SDL_DROPCOMPLETE: out.kind = Kind::kDropComplete; break;
    default: break;
    }
    return out;
}
