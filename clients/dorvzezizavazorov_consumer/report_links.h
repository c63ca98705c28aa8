// The report sink over the sentry's links to the agent, the Malware Blocker
// and the desktop program, and the Blocker's hand-over to the decision: set
// into the context by whoever builds it (main, a test's fixture).
#pragma once

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"

void WireReportLinks(SentryContext& ctx);
