// The page commands' workers when the system refuses a new thread: the call is answered once, as
// a rejection, and its command never runs later on another thread.
#include "bridge/command_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "bridge/answers.hpp"
#include "bridge/dispatch.hpp"
#include "support/sign_limit.hpp"

namespace launcher::app::bridge {
namespace {

const std::system_error no_thread(std::make_error_code(std::errc::resource_unavailable_try_again),
                                  "thread");

// Workers whose first `refusals` thread starts fail as a full system's do; real threads after.
std::shared_ptr<CommandWorkers> refusing_workers(int refusals) {
  auto left = std::make_shared<std::atomic<int>>(refusals);
  return CommandWorkers::create([left](std::function<void()> body) {
    if (left->fetch_sub(1) > 0) throw no_thread;
    std::thread(std::move(body)).detach();
  });
}

TEST(CommandWorkersTest, APageCallWithoutAThreadIsRejectedOnceWithTheSystemsText) {
  auto workers = refusing_workers(1);
  std::vector<PageAnswer> answers;
  const bool taken = bridge_invoke_on(*workers, nullptr, PageCall{"get_settings", "{}", false},
                                      [&](PageAnswer answer) { answers.push_back(answer); });
  EXPECT_TRUE(taken);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].resolved);
  EXPECT_EQ(answers[0].json, reject_with(CoreError::io(no_thread.what())).json);
  EXPECT_NE(answers[0].json.find("\"Io\""), std::string::npos) << answers[0].json;
}

TEST(CommandWorkersTest, ACommandThatFoundNoThreadNeverRunsOnALaterOne) {
  auto workers = refusing_workers(1);
  // Shared with the commands: a worker thread may outlive a failed assertion.
  const auto first_ran = std::make_shared<std::atomic<bool>>(false);
  const auto refused = workers->submit([first_ran] { *first_ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), CoreError::io(no_thread.what()).message());

  // The next command starts a thread, which would take the first from the queue before it.
  const auto second_ran = std::make_shared<std::promise<void>>();
  auto second_done = second_ran->get_future();
  ASSERT_TRUE(workers->submit([second_ran] { second_ran->set_value(); }));
  ASSERT_EQ(second_done.wait_for(app::testing::sign_limit), std::future_status::ready);
  EXPECT_FALSE(*first_ran);
}

}  // namespace
}  // namespace launcher::app::bridge
