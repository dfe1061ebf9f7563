/* A program using the installed library, its extensions included. */
#include <stdio.h>
#include <zentu.h>
#include <zentu_ext.h>

static void count_lines(int stream, const char *text, size_t len, void *ctx)
{
    /* The length is tested first, so an empty message never reads the byte before the text. */
    if (stream == ZENTU_STDERR && len > 0 && text[len - 1] == '\n')
        ++*(int *)ctx;
}

int main(void)
{
    uint32_t v = 7;
    int lines = 0;
    uint64_t num = 0, den = 0;
    if (zentuReadReg(-1, 0, &v) != -1 || v != 7) {
        fprintf(stderr, "consumer: unexpected result\n");
        return 1;
    }
    zentuSetMessageSink(count_lines, &lines);
    /* The failing call is the left operand, so its message has been counted by the time lines is
       compared. */
    if (zentuGetChannelCount(-1) != -1 || lines != 1) {
        fprintf(stderr, "consumer: the message sink saw %d lines\n", lines);
        return 1;
    }
    zentuSetMessageSink(NULL, NULL);
    /* A null plan stands for the on-board 250 MHz clock: 250000000/4 reduces to 62500000/1. */
    if (zentuGetClockFraction(NULL, 4, &num, &den) != 0 || num != 62500000 || den != 1) {
        fprintf(stderr, "consumer: unexpected clock fraction\n");
        return 1;
    }
    puts("consumer ok");
    return 0;
}
