// The main job until the daemon exists: shows what the foundation does so far.
#include <cstdio>

#include "zinq/zinq.h"

int main()
{
    printf("zinq %s\n", "0.1.0");
    const zinq_status codes[] = {ZINQ_OK, ZINQ_INVALID_SUBJECT, ZINQ_TIMEOUT, ZINQ_NO_MEMORY};
    for (zinq_status s : codes) printf("status %3u: %s\n", static_cast<unsigned>(s), zinqStatus_GetText(s));
    return 0;
}
