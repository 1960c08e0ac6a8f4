/*
 * Maps a collector result code to an action, a log reason and a ping's connection state; any
 * unlisted code keeps the batch without back-off and leaves the state as it was.
 */
#include "reporter/collector_answer.h"

#include "collector_types.h"

namespace wire = collector::thrift;

VornCollectorAnswer vorn_classify_answer(int32_t result_code) {
    switch (result_code) {
        case wire::ResultCode::OK:
            return {VornAnswerAction::kDelivered, nullptr, 1};
        case wire::ResultCode::TRY_LATER:
            return {VornAnswerAction::kRetryLater, "Try later", 2};
        case wire::ResultCode::LIMIT_EXCEEDED:
            return {VornAnswerAction::kRetryLater, "Limit exceeded", 3};
        case wire::ResultCode::INVALID_API_KEY:
            return {VornAnswerAction::kStop, "Invalid API key", 4};
        case wire::ResultCode::REDIRECT:
            return {VornAnswerAction::kRedirect, nullptr, 0};
        default:
            return {VornAnswerAction::kKeep, nullptr, 0};
    }
}
