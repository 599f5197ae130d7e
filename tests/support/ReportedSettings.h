// How many settings the service reports at start (one event 204 each), for
// tests that check a whole event sequence.
#ifndef ZV_TESTS_SUPPORT_REPORTED_SETTINGS_H
#define ZV_TESTS_SUPPORT_REPORTED_SETTINGS_H

namespace ZV_Test {

constexpr int kReportedSettings = 28;

}  // namespace ZV_Test

#endif
