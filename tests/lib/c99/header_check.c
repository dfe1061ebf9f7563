/* The public headers compile as strict C99 and every exported call links. */
#include <ratapp.h>
#include <saio.h>
#include <stddef.h>
#include <string.h>
#include <zentu.h>
#include <zentu_ext.h>

/* Taking the address of each function makes the linker resolve it. The table's pointers are only
   compared with null: calling through this type would be undefined where the real signature
   differs. */
typedef void (*any_fn)(void);

/* One entry per exported call. */
static const any_fn calls[] = {
    (any_fn)zentuReadReg,
    (any_fn)zentuWriteReg,
    (any_fn)si53xx_calcParms,
    (any_fn)si5326_setup,
    (any_fn)si5326_status,
    (any_fn)sis8300ClkDetect,
    (any_fn)zentuSet9510Divider,
    (any_fn)zentuGet9510Clkhl,
    (any_fn)zentuGetADC_ID,
    (any_fn)zentuGetFclkMax,
    (any_fn)zentuSetTapDelay,
    (any_fn)zentuSetup,
    (any_fn)sis8300BuildChannelSel,
    (any_fn)zentuValidateSel,
    (any_fn)zentuSetCount,
    (any_fn)zentuArm,
    (any_fn)zentuSetSim,
    (any_fn)zentuQspiWriteRead,
    (any_fn)ratapp_estimate_terms,
    (any_fn)ratapp_find_convergents,
    (any_fn)ratapp_intermediate,
    (any_fn)ratapp_find_last_convergents,
    (any_fn)ratapp_find_rational,
    (any_fn)saio_ctx_create,
    (any_fn)saio_ctx_destroy,
    (any_fn)saio_setup_for_read,
    (any_fn)saio_submit,
    (any_fn)saio_getevents,
    (any_fn)saio_cancel,
    (any_fn)saio_pread,
    (any_fn)saio_pread_test,
    (any_fn)zentuSetMessageSink,
    (any_fn)zentuGetMessageSink,
    (any_fn)zentuGetChannelCount,
    (any_fn)zentuReadAdcReg,
    (any_fn)zentuGetAdcFacts,
    (any_fn)zentuLookupFclkMax,
    (any_fn)zentuReadSi5326Reg,
    (any_fn)zentuGet9510Ratio,
    (any_fn)zentuGetClockFraction,
};

/* A sink written in C: keeps the last message and its stream. */
struct last_message {
    int stream;
    char text[128];
};

static void keep_last(int stream, const char *text, size_t len, void *ctx)
{
    struct last_message *m = (struct last_message *)ctx;
    m->stream = stream;
    /* A message of 128 bytes or more is cut to 127, which leaves room for the terminator written
       below. */
    if (len >= sizeof m->text)
        len = sizeof m->text - 1;
    memcpy(m->text, text, len);
    m->text[len] = '\0';
}

int main(void)
{
    /* The values go to the members in declaration order, so the n2l == 500 test at the end also
       notices a member moved from fourth place. */
    struct Si5326Parms_ plan = {100000000UL, 100, 10, 500, 10, 2, 0, 3, 0};
    Si5326Parms p = &plan;
    struct Si5326Parms_ scratch = {100000000UL, 0, 0, 0, 0, 0, 0, 0, 0};
    Si5326Mode mode = Si5326_WidebandMode;
    Sis8300ChannelSel sel = 0x321;
    Rational r = {355, 113};
    Convergent c = {16, {22, 7}};
    size_t i;
    uint32_t v = 0x1234;
    struct last_message last = {0, ""};
    ZentuMessageSink sink = 0;
    void *ctx = 0;
    ZentuAdcFacts facts;
    uint64_t num = 0, den = 0;

    /* Each group of checks has its own exit code, so the code alone tells which group failed. */
    for (i = 0; i < sizeof calls / sizeof calls[0]; ++i)
        if (!calls[i])
            return 1;
    /* A failing descriptor: -1 and the value untouched. */
    if (zentuReadReg(-1, 0, &v) != -1 || v != 0x1234 || zentuWriteReg(-1, 0, 0) != -1)
        return 2;
    /* The sink takes the planner's refusal of 0 Hz and a failed read; then
       the default is back. */
    zentuSetMessageSink(keep_last, &last);
    zentuGetMessageSink(&sink, &ctx);
    /* The operands run left to right, so the planner is called only once the sink is known to be
       in place. Its refusal fills last for the next check. */
    if (sink != keep_last || ctx != &last || si53xx_calcParms(0, &scratch, 0) != -1)
        return 4;
    if (last.stream != ZENTU_STDERR ||
        strcmp(last.text, "si53xx_calcParms -- output frequency of 0 Hz\n") != 0)
        return 5;
    /* 39 is the length of the prefix given here, so the text after it is not compared. */
    if (zentuGetChannelCount(-1) != -1 ||
        strncmp(last.text, "ERROR: ioctl(SIS8300_REG_READ) failed: ", 39) != 0)
        return 6;
    zentuSetMessageSink(0, 0);
    /* Both variables still hold keep_last and its context, so finding null proves that the call
       wrote them. */
    zentuGetMessageSink(&sink, &ctx);
    if (sink || ctx)
        return 7;
    /* The facts call has to fail on descriptor -1, so facts stays uninitialised and must not be
       read. */
    if (zentuGetAdcFacts(-1, 5, &facts) != -1 || zentuLookupFclkMax(0x82, 0) != 250000000UL ||
        zentuGet9510Ratio(0x11) != 4)
        return 8;
    /* 250000000/3 is already in lowest terms, as 3 does not divide the numerator. */
    if (zentuGetClockFraction(p, 3, &num, &den) != 0 || num != 250000000 || den != 3)
        return 9;
    return p->n2l == 500 && mode == 2 && sel == 0x321 && r.d == 113 && c.conv.n == 22 ? 0 : 3;
}
