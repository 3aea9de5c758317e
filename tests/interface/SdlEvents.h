// SDL events as a display delivers them, for the window tests: each sets
// the fields SDL itself would set for that kind.
#pragma once

#include <kit/support/SupportDefs.h>

#include <SDL.h>

inline SDL_Event Button(uint32 type, int x, int y, uint8 button = SDL_BUTTON_LEFT)
{
    SDL_Event e {};
    e.type = type;
    e.button.button = button;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    return e;
}

inline SDL_Event Motion(int x, int y)
{
    SDL_Event e {};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

inline SDL_Event Key(SDL_Keycode sym)
{
    SDL_Event e {};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = sym;
    return e;
}

inline SDL_Event Drop(uint32 type, const char* file = nullptr)
{
    SDL_Event e {};
    e.type = type;
    e.drop.file = file != nullptr ? SDL_strdup(file) : nullptr;
    return e;
}

inline SDL_Event WindowEventOf(uint8 event, int data1 = 0, int data2 = 0)
{
    SDL_Event e {};
    e.type = SDL_WINDOWEVENT;
    e.window.event = event;
    e.window.data1 = data1;
    e.window.data2 = data2;
    return e;
}
