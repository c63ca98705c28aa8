// The ports that reach the sentry's links to the agent, the Malware Blocker
// and the desktop program: the report sink and the Blocker's hand-over to the
// decision; and the commands' port to the decision's install windows. Set into the context by whoever builds
// it (main, a test's fixture), before its objects are opened.
#pragma once

#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"

void WireSentryLinks(SentryContext& ctx);
