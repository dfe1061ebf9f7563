/* The public headers compile as strict C99 and every exported call links. */
#include <ratapp.h>
#include <saio.h>
#include <stddef.h>
#include <zentu.h>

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
};

int main(void)
{
    struct Si5326Parms_ plan = {100000000UL, 100, 10, 500, 10, 2, 0, 3, 0};
    Si5326Parms p = &plan;
    Si5326Mode mode = Si5326_WidebandMode;
    Sis8300ChannelSel sel = 0x321;
    Rational r = {355, 113};
    Convergent c = {16, {22, 7}};
    size_t i;
    uint32_t v = 0x1234;

    for (i = 0; i < sizeof calls / sizeof calls[0]; ++i)
        if (!calls[i])
            return 1;
    /* A failing descriptor: -1 and the value untouched. */
    if (zentuReadReg(-1, 0, &v) != -1 || v != 0x1234 || zentuWriteReg(-1, 0, 0) != -1)
        return 2;
    return p->n2l == 500 && mode == 2 && sel == 0x321 && r.d == 113 && c.conv.n == 22 ? 0 : 3;
}
