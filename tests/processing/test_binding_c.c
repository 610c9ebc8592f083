/* The processing library's header from a plain C program: the binding against a stand-in
 * core and the copies of last-error texts. Exits with 1 when a check fails. */
#include <stdio.h>
#include <string.h>

#include "zvproc.h"

static int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void)
{
    char text[64];
    const char* argv[] = {"cprog"};
    ZvpHandle none = 0;

    CHECK(zvpGetIZarvo() == NULL);
    CHECK(zvpLoadZarvoCore(PROCSTUB_INITFAILS, 1, argv) == ZVP_ERR_GENERAL);
    CHECK(zvpGetLastError(text, sizeof(text)) == 0);
    CHECK(strcmp(text, "Cannot initialize zvcore library") == 0);
    CHECK(zvpGetLastError(text, 0) == ZVP_ERR_GENERAL);

    CHECK(zvpClLoadZarvoCore(PROCSTUB_FULL) == 0);
    CHECK(zvpGetIZarvo() != NULL);
    CHECK(zvpSiGetIZarvo() == zvpClGetIZarvo());
    CHECK(zvpClGetLastError(none, text, sizeof(text)) == 0);
    CHECK(text[0] == '\0');
    CHECK(zvpSiUnloadZarvoCore() == 0);
    CHECK(zvpGetIZarvo() == NULL);

    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
