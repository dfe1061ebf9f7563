/* The library's text output: every line it prints goes through emit(). */
#ifndef ZENTU_MESSAGE_H
#define ZENTU_MESSAGE_H

#include "zentu_ext.h"

/*
 * Format one message (whole lines) and hand it to the message sink, by
 * default stdout or stderr as stream says.  errno is kept.
 */
void emit(int stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* perror's line on stream 2: "prefix: " and the text for errno; errno is kept. */
void emit_perror(const char *prefix);

#endif /* ZENTU_MESSAGE_H */
