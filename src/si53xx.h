/*
 * Si5326 limits, loop-bandwidth models, plan check and divider planner.
 *
 * A limits set describes one PLL mode completely: the ranges of the chip's
 * dividers (N1_HS, NC1_LS, N2_HS, N2_LS, N31), of the phase-detector frequency
 * F3 = fin / N3, of the oscillator frequency Fo = F3 * N2 and of BWSEL_REG,
 * and the mode's bandwidth model and its inverse.  The narrowband mode uses
 * the Si5326's own limits, the wideband mode those of the Si5325.
 */
#ifndef ZENTU_SI53XX_H
#define ZENTU_SI53XX_H

#include <cstdint>

#include "ratapp.h"
#include "zentu.h"

struct Si53xxLim_ {
    uint32_t f3min, f3max;       /* F3, Hz */
    uint64_t fomin, fomax;       /* Fo, Hz */
    unsigned int n1hmin, n1hmax; /* N1_HS */
    unsigned int ncmin, ncmax;   /* NC1_LS / NC2_LS */
    unsigned int n2hmin, n2hmax; /* N2_HS */
    unsigned int n2lmin, n2lmax; /* N2_LS */
    unsigned int n3min, n3max;   /* N31 */
    unsigned int bwmin, bwmax;   /* loop bandwidth, Hz */
    int bwselmin, bwselmax;      /* BWSEL_REG */
    /* Bandwidth (Hz) of a setting; 0 outside [bwselmin, bwselmax]. */
    unsigned int (*fbw)(struct Si53xxLim_ *l, uint32_t f3, unsigned int n2, int bwsel);
    /* Setting near bw whose bandwidth lies in [bwmin, bwmax], or -1. */
    int (*bws)(struct Si53xxLim_ *l, uint32_t f3, unsigned int n2, unsigned int bw);
};
typedef struct Si53xxLim_ Si53xxLim;

/*
 * The wideband limits (wb nonzero) or the narrowband ones.  The tables live
 * in read-only memory: the pointer is for reading only.
 */
Si53xxLim *si53xx_getLims(int wb);

/* Model bandwidth of plan p: l->fbw at F3 = fin / n3, N2 = n2l * n2h, bwsel. */
unsigned int fbw(Si53xxLim *l, Si5326Parms p);

unsigned int fbw_nb(Si53xxLim *l, uint32_t f3, unsigned int n2, int bwsel);
unsigned int fbw_wb(Si53xxLim *l, uint32_t f3, unsigned int n2, int bwsel);
int bws_nb(struct Si53xxLim_ *l, uint32_t f3, unsigned int n2, unsigned int bw);
int bws_wb(struct Si53xxLim_ *l, uint32_t f3, unsigned int n2, unsigned int bw);

/*
 * 0 when plan p keeps every limit of l; else -1 after one line on standard
 * error that begins with pre, naming the first limit broken.  Reads p only.
 */
int si5326_checkParms(const char *pre, Si5326Parms p, Si53xxLim *l);

/*
 * F3 = fin / n3 as the chip sees it: 0 for n3 of 0, and saturated at
 * 0xFFFFFFFF for a reference beyond 32 bits (hosts with a wide long).
 */
uint32_t si53xx_f3(unsigned long fin, unsigned int n3);

/* Largest divisor of n in [div_min, div_max], trying from div_max down; 0 if none. */
unsigned int brutefac(unsigned int n, unsigned int div_min, unsigned int div_max);

/*
 * si53xx_calcParms.  With literal set, every candidate of the search is
 * weighed one by one; otherwise candidates and output divisions whose outcome
 * is already decided are passed over (same plan, result and messages, much
 * faster).  The verbose trace always shows every candidate.  When a candidate
 * was accepted and err is not null, *err receives its frequency error (Hz).
 */
int si53xx_plan(uint64_t fout, Si5326Parms p, int verbose, bool literal, double *err = nullptr);

#endif /* ZENTU_SI53XX_H */
