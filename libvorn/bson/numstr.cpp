/* Decimal keys for array elements: below 1000 by table lookup. */
#include <cstdio>
#include <cstring>

#include "vorn/bson.h"

// String-literal pasting: VORN_DIGITS("4") yields "40" to "49" and VORN_TENS("3") yields "300" to
// "399", in order, so each entry's index equals its value.
#define VORN_DIGITS(p) p "0", p "1", p "2", p "3", p "4", p "5", p "6", p "7", p "8", p "9"
#define VORN_TENS(p)                                                                                    \
    VORN_DIGITS(p "0"), VORN_DIGITS(p "1"), VORN_DIGITS(p "2"), VORN_DIGITS(p "3"), VORN_DIGITS(p "4"), \
        VORN_DIGITS(p "5"), VORN_DIGITS(p "6"), VORN_DIGITS(p "7"), VORN_DIGITS(p "8"), VORN_DIGITS(p "9")

extern "C" {

// Four bytes per entry hold up to three digits and the terminator; shorter entries are padded with
// zero bytes.
const char vorn_bson_numstrs[1000][4] = {
    VORN_DIGITS(""),                                                                           // 0-9
    VORN_DIGITS("1"), VORN_DIGITS("2"), VORN_DIGITS("3"), VORN_DIGITS("4"), VORN_DIGITS("5"),  // 10-59
    VORN_DIGITS("6"), VORN_DIGITS("7"), VORN_DIGITS("8"), VORN_DIGITS("9"),                    // 60-99
    VORN_TENS("1"),   VORN_TENS("2"),   VORN_TENS("3"),   VORN_TENS("4"),   VORN_TENS("5"),    // 100-599
    VORN_TENS("6"),   VORN_TENS("7"),   VORN_TENS("8"),   VORN_TENS("9"),                      // 600-999
};

// Copies all four bytes, terminator included; outside 0 to 999, sprintf writes up to 12 bytes for
// the most negative int, so text needs that room.
void vorn_bson_numstr(char *text, int n) {
    if (n >= 0 && n < 1000)
        std::memcpy(text, vorn_bson_numstrs[n], 4);
    else
        std::sprintf(text, "%d", n);
}

}  // extern "C"
