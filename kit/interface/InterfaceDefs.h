// Constants and small value types of the interface kit.
#pragma once

#include <kit/support/SupportDefs.h>

// Resizing modes: four nibbles saying which edge of the parent each edge of
// the view keeps its distance to when the parent is resized, from the high
// nibble down: the view's top, left, bottom and right edge. Edge codes:
// 1 = the parent's top, 2 = left, 3 = bottom, 4 = right, 0 = none.
constexpr uint32 B_FOLLOW_NONE = 0x0000; // as B_FOLLOW_LEFT | B_FOLLOW_TOP
constexpr uint32 B_FOLLOW_LEFT = 0x0202;
constexpr uint32 B_FOLLOW_RIGHT = 0x0404;
constexpr uint32 B_FOLLOW_LEFT_RIGHT = 0x0204;
constexpr uint32 B_FOLLOW_TOP = 0x1010;
constexpr uint32 B_FOLLOW_BOTTOM = 0x3030;
constexpr uint32 B_FOLLOW_TOP_BOTTOM = 0x1030;
constexpr uint32 B_FOLLOW_ALL_SIDES = 0x1234; // follow all four sides
constexpr uint32 B_FOLLOW_ALL = B_FOLLOW_ALL_SIDES;

// View flags.
constexpr uint32 B_WILL_DRAW = 0x20000000;    // Draw() is called to paint the view
constexpr uint32 B_NAVIGABLE = 0x04000000;    // can take the keyboard focus
constexpr uint32 B_FRAME_EVENTS = 0x02000000; // FrameResized()/FrameMoved() are called

enum window_type : uint32 {
    B_UNTYPED_WINDOW = 0,
    B_TITLED_WINDOW = 1,
    B_MODAL_WINDOW = 3,
    B_BORDERED_WINDOW = 20,
    B_DOCUMENT_WINDOW = 11, // titled and resizable
};

// Window flags.
constexpr uint32 B_NOT_RESIZABLE = 0x00000002;
constexpr uint32 B_NOT_CLOSABLE = 0x00000020;

constexpr uint32 B_CURRENT_WORKSPACE = 0;
constexpr uint32 B_ALL_WORKSPACES = 0xffffffff;

enum border_style : uint32 {
    B_PLAIN_BORDER = 0, // a one-pixel line
    B_FANCY_BORDER = 1, // a two-pixel bevel
    B_NO_BORDER = 2,
};

enum list_view_type : uint32 {
    B_SINGLE_SELECTION_LIST = 0,
    B_MULTIPLE_SELECTION_LIST = 1,
};

enum orientation : uint32 {
    B_HORIZONTAL = 0,
    B_VERTICAL = 1,
};

// Scroll bar thickness in pixels (a vertical bar's frame is 14 pixels
// wide: its width term is 13).
constexpr float B_V_SCROLL_BAR_WIDTH = 14.0f;
constexpr float B_H_SCROLL_BAR_HEIGHT = 14.0f;

// BFont property mask for BView::SetFont.
constexpr uint32 B_FONT_FAMILY_AND_STYLE = 0x00000001;
constexpr uint32 B_FONT_SIZE = 0x00000002; // also carries a height override
constexpr uint32 B_FONT_ALL = 0x000000FF;
static_assert(B_FONT_ALL == 0xFFu, "every font property");

// An 8 × 8 two-colour pattern: a set bit paints the high colour, a clear bit
// the low colour (left out in B_OP_OVER). Row by row, the most significant
// bit of a byte is the leftmost pixel.
struct pattern {
    uint8 data[8];
};
constexpr pattern B_SOLID_HIGH = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
constexpr pattern B_SOLID_LOW = {{0, 0, 0, 0, 0, 0, 0, 0}};
constexpr pattern B_MIXED_COLORS = {{0xaa, 0x55, 0xaa, 0x55, 0xaa, 0x55, 0xaa, 0x55}};

// Extra space added to the advance of each non-space and space character.
struct escapement_delta {
    float nonspace;
    float space;
};

// Mouse buttons (bit mask) and MouseMoved transits.
constexpr uint32 B_PRIMARY_MOUSE_BUTTON = 0x01;
constexpr uint32 B_SECONDARY_MOUSE_BUTTON = 0x02;
constexpr uint32 B_TERTIARY_MOUSE_BUTTON = 0x04;
constexpr uint32 B_ENTERED_VIEW = 0;
constexpr uint32 B_INSIDE_VIEW = 1;
constexpr uint32 B_EXITED_VIEW = 2;
constexpr uint32 B_OUTSIDE_VIEW = 3;

// Bytes KeyDown receives for keys that have no character of their own.
constexpr char B_BACKSPACE = 0x08;
constexpr char B_TAB = 0x09;
constexpr char B_ENTER = 0x0a;
constexpr char B_RETURN = 0x0a;
constexpr char B_SPACE = 0x20;
constexpr char B_ESCAPE = 0x1b;
constexpr char B_LEFT_ARROW = 0x1c;
constexpr char B_RIGHT_ARROW = 0x1d;
constexpr char B_UP_ARROW = 0x1e;
constexpr char B_DOWN_ARROW = 0x1f;
constexpr char B_INSERT = 0x05;
constexpr char B_DELETE = 0x7f;
constexpr char B_HOME = 0x01;
constexpr char B_END = 0x04;
constexpr char B_PAGE_UP = 0x0b;
constexpr char B_PAGE_DOWN = 0x0c;
