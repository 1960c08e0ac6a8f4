// What a sender makes of the result code the collector answers a call with.
// Both senders (events; metrics, status and settings) and the ping that
// follows a connect read answers through this one table, so that a code
// means the same thing to every call.
#ifndef VORN_REPORTER_COLLECTOR_ANSWER_H
#define VORN_REPORTER_COLLECTOR_ANSWER_H

#include <cstdint>

enum class VornAnswerAction {
    kDelivered,   // OK: the call's messages are taken
    kRetryLater,  // TRY_LATER, LIMIT_EXCEEDED: keep them and back off
    kStop,        // INVALID_API_KEY: this sender stops
    kRedirect,    // REDIRECT: reconnect to the address in the answer
    kKeep,        // anything else: keep them for a later cycle, no back-off
};

struct VornCollectorAnswer {
    VornAnswerAction action;
    // "Try later", "Limit exceeded" or "Invalid API key" for the logs; null otherwise.
    const char *reason;
    // The connection state a ping answer reports (1 OK, 2 try later, 3 limit,
    // 4 bad key); 0 leaves the state as it was.
    int server_response;
};

VornCollectorAnswer vorn_classify_answer(int32_t result_code);

#endif
