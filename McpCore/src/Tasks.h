// Library-private: the tasks of one Protocol. Included only by McpCore's own sources.

#pragma once

#include "ProtocolInternal.h"

#include <thread>

namespace varnock::mcp::detail
{

/** The calls of task tools, each on a thread of its own from the moment it may become a task
    until its handler returns, and the tasks they became, kept for their time to live. A
    credential holds at most tasksPerCredential of them at once, running or kept.

    One lock guards every record and the condition that their waiters watch (a request waiting
    for its call to become a task, a task waiting for its client's answers); it is never held
    while host code runs. Whoever takes a record out of the table joins its thread, outside
    the lock. */
class TaskTable
{
public:
    static constexpr int tasksPerCredential = 32;
    static constexpr int questionsPerTask = 16;
    static constexpr juce::int64 timeToLiveMs = 10 * 60 * 1000;
    static constexpr int pollIntervalMs = 500;

    TaskTable() = default;
    ~TaskTable();

    /** Runs the work on a thread of its own, with a context that takes the request's grant,
        client capabilities and way of asking (the input_required rounds), and returns once
        the call has become a task (its handle, resultType "task"), or ended before it did (the
        work's result, or what it threw, rethrown here). Throws what the request's check throws
        when the request gives up first, and the call is cancelled. Throws Error -32600 "Too
        many tasks for this credential" and -32603 "Tasks have ended" before anything runs. */
    juce::var run (std::function<juce::var (Context&)> work, const Context& requestContext);

    /** The task as tasks/get has it. Each throws Error -32602 "Unknown task" for an id that
        names no task of this credential (another's, an expired one, none). */
    juce::var get (const juce::String& taskId, const juce::String& digest);

    /** True when the id names a task of this credential. */
    bool holds (const juce::String& taskId, const juce::String& digest);

    /** The task as get() has it, or void when the id names no task of this credential. */
    juce::var find (const juce::String& taskId, const juce::String& digest);

    /** Takes the answers to the task's outstanding questions, by key; others are ignored. */
    void update (const juce::String& taskId, const juce::String& digest, const juce::var& answers);

    /** Cancels a task that has not ended; an ended one is left as it is. */
    void cancel (const juce::String& taskId, const juce::String& digest);

    /** Cancels every call, waits for their threads and refuses any later run. */
    void end();

    /** Told a task's id, outside the lock, after each change of its status (see
        Protocol::setTaskListener). */
    std::function<void (const juce::String& taskId)> listener;

private:
    struct Run;
    using Runs = std::vector<std::shared_ptr<Run>>;

    std::shared_ptr<Run> admit (const Context& requestContext, Runs& finished);
    void perform (Run& run, const std::function<juce::var (Context&)>& work);
    juce::var awaitBeginning (const std::shared_ptr<Run>& run, const Context& requestContext);
    void begin (Run& run);
    std::map<juce::String, juce::var> askDuringTask (Run& run, const std::vector<ClientRequest>& requests);
    static bool isVisible (const Run& run, const juce::String& digest);
    Run& visible (const juce::String& taskId, const juce::String& digest);
    void changed (const juce::String& taskId);
    void takeFinished (Runs& finished);
    static void join (const Runs& finished);

    std::mutex lock;                    /**< guards runs, over and every Run's record */
    std::condition_variable recordChanged;  /**< told whenever a record changes */
    std::map<juce::String, std::shared_ptr<Run>> runs;  /**< by task id */
    bool over = false;

    JUCE_DECLARE_NON_COPYABLE (TaskTable)
};

} // namespace varnock::mcp::detail
