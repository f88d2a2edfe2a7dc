// Pieces the reporter's own sources share: posting a report and releasing
// one. Not for the traffic code.
#pragma once

#include "quarvel/reporter.h"

// Puts report at the head of ReportRoot and wakes the reporter. Any thread.
void reporter_post(DataReport *report);

// Frees a report and its ring. Null is ignored.
void reporter_free(DataReport *report);
