// Shared set-up of the Qt fuzz targets.
#pragma once

#include <QByteArray>

namespace FuzzSupport {
// One offscreen QApplication for the process, diagnostics dropped (a fuzzer runs millions of
// inputs), HOME taken as the home folder of the code under test.
void InitQt();
// Runs pending events (deferred deletes, timers that are due) without waiting.
void Drain();
// The bytes before the first 0xff byte (never part of UTF-8 text) and the bytes after it.
void Split(const QByteArray& input, QByteArray* first, QByteArray* second);
} // namespace FuzzSupport
