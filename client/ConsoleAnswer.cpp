/*
 * Reads one word on a detached thread and hands it to poll() through a mutex-guarded slot that
 * both share.
 */
#include "ConsoleAnswer.h"

#include <mutex>
#include <thread>

struct ConsoleAnswer::Shared {
    std::mutex mutex;
    std::optional<Answer> answer;
};

ConsoleAnswer::ConsoleAnswer(std::istream& in) : shared(std::make_shared<Shared>()) {
    // The thread's own shared_ptr keeps the slot alive after the ConsoleAnswer is gone; `in` is
    // held by reference and must outlive the read.
    std::thread([shared = shared, &in] {
        Answer answer;
        answer.given = static_cast<bool>(in >> answer.word);
        std::lock_guard lock(shared->mutex);
        shared->answer = answer;
    }).detach();
}

std::optional<ConsoleAnswer::Answer> ConsoleAnswer::poll() {
    std::lock_guard lock(shared->mutex);
    return shared->answer;
}
