/* Whitelist file: one "vvvv:pppp" entry per line, "#" starts a comment. */
#include "usbbridge.h"

#include "kiv_hex.h"

#include <stdlib.h>
#include <string.h>

bool WhitelistParseLine(const char* line, uint16_t* vid, uint16_t* pid)
{
    if (line == NULL || line[0] == '#')
        return false;
    unsigned value[2] = {0, 0};
    // Positions are checked in order, so a short line stops at its NUL before anything past it is read.
    for (int i = 0; i < 9; ++i) {
        if (i == 4) {
            if (line[i] != ':')
                return false;
            continue;
        }
        int digit = KivHexDigit(line[i]);
        if (digit < 0)
            return false;
        value[i / 5] = value[i / 5] * 16 + (unsigned)digit;
    }
    *vid = (uint16_t)value[0];
    *pid = (uint16_t)value[1];
    return true;
}

/* Reads one line, keeping at most WHITELIST_LINE_MAX characters of it; the rest of a longer line is
 * consumed so that it never turns into further lines. */
static bool ReadLine(FILE* f, char* buf, size_t size)
{
    if (fgets(buf, (int)size, f) == NULL)
        return false;
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n')
        return true;
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    return true;
}

Whitelist* WhitelistLoad(FILE* f, FILE* trace)
{
    if (f == NULL)
        return NULL;
    Whitelist* list = (Whitelist*)calloc(1, sizeof(Whitelist));
    if (list == NULL)
        return NULL;
    size_t capacity = 0;
    char line[WHITELIST_LINE_MAX + 1];
    while (ReadLine(f, line, sizeof line)) {
        uint16_t vid, pid;
        if (!WhitelistParseLine(line, &vid, &pid))
            continue;
        if (list->count == capacity) {
            size_t grown = capacity ? capacity * 2 : 16;
            UsbIdPair* pairs = (UsbIdPair*)realloc(list->pairs, grown * sizeof(UsbIdPair));
            if (pairs == NULL) {
                WhitelistFree(list);
                return NULL;
            }
            list->pairs = pairs;
            capacity = grown;
        }
        list->pairs[list->count].pid = pid;
        list->pairs[list->count].vid = vid;
        ++list->count;
        if (trace != NULL)
            fprintf(trace, "read PID:VID = %04X:%04X\n", pid, vid);
    }
    if (list->count == 0) {
        WhitelistFree(list);
        return NULL;
    }
    return list;
}

Whitelist* WhitelistRead(const char* path, FILE* trace)
{
    FILE* f = fopen(path, "re");
    if (f == NULL)
        return NULL;
    Whitelist* list = WhitelistLoad(f, trace);
    fclose(f);
    return list;
}

bool WhitelistContains(const Whitelist* list, uint16_t vid, uint16_t pid)
{
    if (list == NULL)
        return false;
    for (size_t i = 0; i < list->count; ++i) {
        if (list->pairs[i].vid == vid && list->pairs[i].pid == pid)
            return true;
    }
    return false;
}

void WhitelistFree(Whitelist* list)
{
    if (list == NULL)
        return;
    free(list->pairs);
    free(list);
}
