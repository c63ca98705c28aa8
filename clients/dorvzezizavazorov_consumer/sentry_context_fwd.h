// The sentry's context, named where a header only passes it on.
#pragma once

namespace kelvara::zezizav {
struct SentryContext;
}
using kelvara::zezizav::SentryContext;
