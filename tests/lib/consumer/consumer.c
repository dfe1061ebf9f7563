/* A program using the installed library. */
#include <stdio.h>
#include <zentu.h>

int main(void)
{
    uint32_t v = 7;
    if (zentuReadReg(-1, 0, &v) != -1 || v != 7) {
        fprintf(stderr, "consumer: unexpected result\n");
        return 1;
    }
    puts("consumer ok");
    return 0;
}
