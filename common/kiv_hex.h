/* Hexadecimal digits, for the Qt programs and the plain-C daemon alike. */
#ifndef KIV_HEX_H
#define KIV_HEX_H

/* Value of one hex digit (either case), or -1 when the character is not one. Callers decide what a
   bad digit or an odd count means: that differs between the formats they read. */
static inline int KivHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

#endif
