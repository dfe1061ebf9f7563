/*
 * Arithmetic modulo fin' for the sieves of output divisions: products
 * without a division, and inverses.
 */
#ifndef ZENTU_SI53XX_MODULAR_H
#define ZENTU_SI53XX_MODULAR_H

#include <cstdint>

#include "u128.h"

/* x y mod m for x, y < m < 2^32, without a division (Barrett, m >= 2). */
class Si53xxModMul {
public:
    explicit Si53xxModMul(uint64_t m) : m_(m), r_(~uint64_t{0} / m) {}
    uint64_t operator()(uint64_t x, uint64_t y) const
    {
        uint64_t p = x * y;
        uint64_t q = static_cast<uint64_t>((zentu::u128{p} * r_) >> 64);
        /*
         * p / m - 2 < q <= p / m, as r >= 2^64 / m - 1: rest < 2 m.  Taken
         * down without a branch, in two steps where one would do: g++ makes
         * quicker code of it.
         */
        uint64_t rest = p - q * m_;
        rest -= rest >= m_ ? m_ : 0;
        rest -= rest >= m_ ? m_ : 0;
        return rest;
    }

private:
    uint64_t m_, r_;
};

/* The inverse of a modulo m (gcd 1, m >= 2). */
inline uint64_t si53xx_inverse(uint64_t a, uint64_t m)
{
    int64_t t0 = 0, t1 = 1;
    uint64_t r0 = m, r1 = a % m;
    while (r1 != 0) {
        uint64_t q = r0 / r1;
        uint64_t r2 = r0 - q * r1;
        int64_t t2 = t0 - static_cast<int64_t>(q) * t1;
        r0 = r1;
        r1 = r2;
        t0 = t1;
        t1 = t2;
    }
    return t0 < 0 ? static_cast<uint64_t>(t0 + static_cast<int64_t>(m)) : static_cast<uint64_t>(t0);
}

/*
 * The primes of n (n >= 1) and their powers, in rising order; the count.  A
 * 32-bit number has nine distinct primes at most.
 */
inline int si53xx_factor(uint32_t n, uint32_t primes[16], uint32_t powers[16])
{
    int count = 0;
    auto take = [&](uint32_t p) {
        if (n % p != 0)
            return;
        primes[count] = p;
        powers[count] = 0;
        while (n % p == 0) {
            n /= p;
            ++powers[count];
        }
        ++count;
    };
    take(2);
    take(3);
    for (uint32_t p = 5; static_cast<uint64_t>(p) * p <= n; p += 6) {
        take(p);
        take(p + 2);
    }
    if (n > 1) {
        primes[count] = n;
        powers[count++] = 1;
    }
    return count;
}

#endif /* ZENTU_SI53XX_MODULAR_H */
