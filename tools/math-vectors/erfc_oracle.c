/* Reads 16-hex-digit bit patterns of doubles on standard input, one per line, and writes the bit
   pattern of musl's erfc for each. Linked statically with the project's own exp (exp_shim.cpp)
   in place of musl's, since erfc calls exp in its tails and musl's exp is another algorithm.

   musl's erfc is the fdlibm method in every interval but one: for -1.25 < x <= -0.84375 fdlibm
   returns 1 + (erx + P/Q), while musl returns 2 - erfc(-x) = 2 - ((1 - erx) - P/Q), the same
   exact sum rounded twice in another way, so that about one result in eight there differs in
   its last bit. tests/policy/fdlibm_test.cpp checks those results for exactly that. */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    uint64_t bits = 0;
    double x, y;
    if (sscanf(line, "%" SCNx64, &bits) != 1) return 2;
    memcpy(&x, &bits, sizeof x);
    y = erfc(x);
    memcpy(&bits, &y, sizeof bits);
    printf("%016" PRIx64 "\n", bits);
  }
  return 0;
}
