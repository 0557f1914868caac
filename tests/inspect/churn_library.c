// SPDX-License-Identifier: MIT
/* An OpenSSL library by its name only, with thousands of references to its
   own exported functions, each its own lookup through the global scope:
   relocating it takes long enough that a reader often finds its link map
   consistent while the loader is still filling its slots. */
typedef void (*function)(void);

#define DEFINE(n) __attribute__((visibility("default"))) void churn_##n(void) {}
#define DEFINE10(n) DEFINE(n##0) DEFINE(n##1) DEFINE(n##2) DEFINE(n##3) DEFINE(n##4) \
    DEFINE(n##5) DEFINE(n##6) DEFINE(n##7) DEFINE(n##8) DEFINE(n##9)
#define DEFINE100(n) DEFINE10(n##0) DEFINE10(n##1) DEFINE10(n##2) DEFINE10(n##3) DEFINE10(n##4) \
    DEFINE10(n##5) DEFINE10(n##6) DEFINE10(n##7) DEFINE10(n##8) DEFINE10(n##9)
#define DEFINE1000(n) DEFINE100(n##0) DEFINE100(n##1) DEFINE100(n##2) DEFINE100(n##3) DEFINE100(n##4) \
    DEFINE100(n##5) DEFINE100(n##6) DEFINE100(n##7) DEFINE100(n##8) DEFINE100(n##9)

#define REFER(n) churn_##n,
#define REFER10(n) REFER(n##0) REFER(n##1) REFER(n##2) REFER(n##3) REFER(n##4) \
    REFER(n##5) REFER(n##6) REFER(n##7) REFER(n##8) REFER(n##9)
#define REFER100(n) REFER10(n##0) REFER10(n##1) REFER10(n##2) REFER10(n##3) REFER10(n##4) \
    REFER10(n##5) REFER10(n##6) REFER10(n##7) REFER10(n##8) REFER10(n##9)
#define REFER1000(n) REFER100(n##0) REFER100(n##1) REFER100(n##2) REFER100(n##3) REFER100(n##4) \
    REFER100(n##5) REFER100(n##6) REFER100(n##7) REFER100(n##8) REFER100(n##9)

DEFINE1000(1)
DEFINE1000(2)
DEFINE1000(3)

__attribute__((visibility("default"))) const function churn_table[] = {REFER1000(1) REFER1000(2) REFER1000(3)};
