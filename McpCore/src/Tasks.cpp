// Tasks: a call of a task tool runs on a thread of its own, so that its request can be answered
// with the task's handle while the work goes on. Until the task begins the request waits for
// it, and the call answers as any call would (a result, an error, input_required questions);
// once it has begun, the client follows it with tasks/get, answers its questions with
// tasks/update and may cancel it.

#include "Tasks.h"

#include <ctime>

namespace varnock::mcp
{

void Context::beginTask() const
{
    if (taskBegins != nullptr)
        taskBegins();
}

namespace detail
{

namespace
{
    constexpr int waitPollMs = 10;

    const juce::String working = "working", inputRequired = "input_required", completed = "completed",
                       failed = "failed", cancelled = "cancelled";

    bool isTerminal (const juce::String& status)
    {
        return status == completed || status == failed || status == cancelled;
    }

    /** A time as UTC ISO 8601 with milliseconds, "2027-01-04T16:34:29.123Z". */
    juce::String isoTime (juce::int64 millisSinceEpoch)
    {
        const auto seconds = (std::time_t) (millisSinceEpoch / 1000);
        std::tm utc {};
        gmtime_r (&seconds, &utc);

        char text[64];
        std::snprintf (text, sizeof (text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (int) (millisSinceEpoch % 1000));
        return text;
    }

    /** The JSON-RPC error object of what a call threw once it had become a task: an Error's
        code, message and data, and -32603 "Internal error" for anything else, whose text
        stays inside. */
    juce::var errorObjectOf (const std::exception_ptr& failure)
    {
        try
        {
            std::rethrow_exception (failure);
        }
        catch (const Error& e)
        {
            return Protocol::error ({}, e.code, juce::String::fromUTF8 (e.what()), e.data)["error"_member];
        }
        catch (...)
        {
            return Protocol::error ({}, codes::internalError, "Internal error", {})["error"_member];
        }
    }
}

/** One call of a task tool on its thread, and the task it may become. */
struct TaskTable::Run
{
    Run (juce::String idIn, juce::String digestIn, double deadline)
        : id (std::move (idIn)), digest (std::move (digestIn)), context (cancelledFlag, deadline)
    {
    }

    /** A question of the task's that the client has not answered yet. */
    struct Question
    {
        juce::String key;       /**< as the task names it to the client, unique over its life */
        ClientRequest request;
    };

    const juce::String id, digest;
    std::atomic<bool> cancelledFlag { false };  /**< the call's cancellation; the context refers to it */
    Context context;                            /**< touched only by the call's own thread once it runs */
    std::thread thread;                         /**< set under the table's lock, joined by whoever takes the run out */

    // Guarded by the table's lock.
    bool begun = false, ended = false, abandoned = false;
    juce::String status, statusMessage;
    juce::int64 createdAt = 0, lastUpdatedAt = 0;
    juce::var handle;                           /**< the CreateTaskResult, made as the task begins */
    juce::var outcome;                          /**< the result, or once failed the error object */
    std::exception_ptr failure;                 /**< what the call threw before it began */
    std::vector<Question> outstanding;
    std::map<juce::String, juce::var> answers;  /**< by the task's key, until the asking call takes them */
    juce::StringArray keysGiven;                /**< every key the task has named a question by */

    void settle (const juce::String& newStatus, juce::var newOutcome, const juce::String& message = {})
    {
        status = newStatus;
        outcome = std::move (newOutcome);
        statusMessage = message;
        outstanding.clear();
        touch();
    }

    void touch() { lastUpdatedAt = juce::Time::currentTimeMillis(); }

    bool expired (juce::int64 now) const { return begun && now - createdAt > timeToLiveMs; }

    /** The task's fields as CreateTaskResult, tasks/get and notifications share them. */
    juce::var fields() const
    {
        auto task = object ({ { "taskId"_member, id }, { "status"_member, status } });
        auto* members = task.getDynamicObject();

        if (statusMessage.isNotEmpty())
            members->setProperty ("statusMessage"_member, statusMessage);

        members->setProperty ("createdAt"_member, isoTime (createdAt));
        members->setProperty ("lastUpdatedAt"_member, isoTime (lastUpdatedAt));
        members->setProperty ("ttlMs"_member, timeToLiveMs);
        members->setProperty ("pollIntervalMs"_member, pollIntervalMs);
        return task;
    }

    /** tasks/get's DetailedTask: the fields, and what the status carries. */
    juce::var detailed() const
    {
        auto task = fields();
        auto* members = task.getDynamicObject();

        if (status == inputRequired)
        {
            auto requests = object ({});

            for (const auto& question : outstanding)
                requests.getDynamicObject()->setProperty (question.key, object ({ { "method"_member, question.request.method },
                                                                                   { "params"_member, question.request.params } }));
            members->setProperty ("inputRequests"_member, requests);
        }
        else if (status == completed)
            members->setProperty ("result"_member, outcome);
        else if (status == failed)
            members->setProperty ("error"_member, outcome);

        return task;
    }
};

//==============================================================================
TaskTable::~TaskTable()
{
    end();
}

juce::var TaskTable::run (std::function<juce::var (Context&)> work, const Context& requestContext)
{
    Runs finished;
    std::shared_ptr<Run> run;
    {
        const std::lock_guard<std::mutex> guard (lock);
        run = admit (requestContext, finished);

        // Started under the lock, so that no one who takes the run out finds its thread unset.
        run->thread = std::thread ([this, run, work = std::move (work)] { perform (*run, work); });
        runs[run->id] = run;
    }

    join (finished);
    return awaitBeginning (run, requestContext);
}

/** A new run for the request's credential, its context set from the request's; called with the
    lock held. Finished runs of no further use go to `finished`. */
std::shared_ptr<TaskTable::Run> TaskTable::admit (const Context& requestContext, Runs& finished)
{
    if (over)
        throw Error (codes::internalError, "Tasks have ended", {});

    takeFinished (finished);
    const auto& digest = requestContext.grant.digest;

    if (std::count_if (runs.begin(), runs.end(), [&] (const auto& entry) { return entry.second->digest == digest; }) >= tasksPerCredential)
        throw Error (codes::invalidRequest, "Too many tasks for this credential", {});

    auto run = std::make_shared<Run> (secureToken(), digest, requestContext.deadline);
    auto& context = run->context;
    context.grant = requestContext.grant;
    context.clientCapabilities = requestContext.clientCapabilities;
    context.askClient = requestContext.askClient;
    context.taskBegins = [this, raw = run.get()] { begin (*raw); };
    return run;
}

void TaskTable::perform (Run& run, const std::function<juce::var (Context&)>& work)
{
    juce::var result;
    std::exception_ptr failure;

    try
    {
        result = work (run.context);
    }
    catch (...)
    {
        failure = std::current_exception();
    }

    bool wasTask = false;
    {
        const std::lock_guard<std::mutex> guard (lock);
        run.ended = true;
        wasTask = run.begun;

        if (! run.begun)
        {
            run.outcome = result;
            run.failure = failure;
        }
        else if (! isTerminal (run.status))
        {
            if (failure == nullptr)
                run.settle (completed, result);
            else
            {
                const auto error = errorObjectOf (failure);
                run.settle (failed, error, error["message"_member].toString());
            }
        }
    }

    if (wasTask)
        changed (run.id);
    else
        recordChanged.notify_all();
}

/** Waits until the call has become a task or ended, looking at the request every 10 ms. */
juce::var TaskTable::awaitBeginning (const std::shared_ptr<Run>& run, const Context& requestContext)
{
    std::unique_lock<std::mutex> guard (lock);

    while (! run->begun && ! run->ended)
    {
        guard.unlock();

        try
        {
            requestContext.check();
        }
        catch (...)
        {
            // The run stays listed until its thread has ended; begin() refuses it meanwhile.
            guard.lock();
            run->abandoned = true;
            run->cancelledFlag = true;
            throw;
        }

        guard.lock();
        recordChanged.wait_for (guard, std::chrono::milliseconds (waitPollMs), [&] { return run->begun || run->ended; });
    }

    if (run->begun)
    {
        return run->handle;
    }

    // Ended before it became a task: the request answers as any call's would. The run is
    // already out when end() took it, and end() joins it then.
    const auto takenHere = runs.erase (run->id) == 1;
    guard.unlock();

    if (takenHere)
        run->thread.join();

    if (run->failure != nullptr)
        std::rethrow_exception (run->failure);

    return run->outcome;
}

/** Called on the run's thread through Context::beginTask. */
void TaskTable::begin (Run& run)
{
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (run.begun)
            return;

        if (run.abandoned || over)
            throw Error (codes::requestCancelled, "Request cancelled", {});

        run.begun = true;
        run.status = working;
        run.createdAt = juce::Time::currentTimeMillis();
        run.touch();

        // The handle tells the task as it began, whatever it has done by the time its request
        // wakes to send it.
        run.handle = run.fields();
        run.handle.getDynamicObject()->setProperty ("resultType"_member, "task");
    }

    changed (run.id);

    // Only this thread uses the context from here on.
    run.context.deadline = juce::Time::getMillisecondCounterHiRes() + (double) timeToLiveMs;
    run.context.askClient = [this, &run] (const std::vector<ClientRequest>& requests) { return askDuringTask (run, requests); };
}

/** Puts the questions in the task, which waits for input until the client has answered them
    all; returns the answers by the call's own keys. */
std::map<juce::String, juce::var> TaskTable::askDuringTask (Run& run, const std::vector<ClientRequest>& requests)
{
    std::map<juce::String, juce::String> keysByOwnKey;
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (run.outstanding.size() + requests.size() > (size_t) questionsPerTask)
            throw Error (codes::internalError, "Too many requests await the client", {});

        // A key names one question over the task's whole life, so a question asked again
        // gets a new one.
        for (const auto& request : requests)
        {
            auto key = request.key;

            while (run.keysGiven.contains (key))
                key = request.key + "-" + juce::String (run.keysGiven.size() + 1);

            run.keysGiven.add (key);
            keysByOwnKey[request.key] = key;
            run.outstanding.push_back ({ key, request });
        }

        run.status = inputRequired;
        run.touch();
    }

    changed (run.id);

    // Taken out on every way out, answered or not.
    struct Withdraw
    {
        TaskTable& table;
        Run& run;
        const std::map<juce::String, juce::String>& keys;

        ~Withdraw()
        {
            const std::lock_guard<std::mutex> guard (table.lock);

            for (const auto& entry : keys)
            {
                const auto& key = entry.second;
                run.answers.erase (key);
                run.outstanding.erase (std::remove_if (run.outstanding.begin(), run.outstanding.end(),
                                                       [&] (const Run::Question& question) { return question.key == key; }),
                                       run.outstanding.end());
            }

            if (run.outstanding.empty() && run.status == inputRequired)
            {
                run.status = working;
                run.touch();
            }
        }
    } withdraw { *this, run, keysByOwnKey };

    for (;;)
    {
        run.context.check();
        std::unique_lock<std::mutex> guard (lock);
        const auto answered = [&]
        {
            return std::all_of (keysByOwnKey.begin(), keysByOwnKey.end(), [&] (const auto& entry) { return run.answers.count (entry.second) > 0; });
        };

        if (recordChanged.wait_for (guard, std::chrono::milliseconds (waitPollMs), answered))
        {
            std::map<juce::String, juce::var> results;

            for (const auto& [ownKey, key] : keysByOwnKey)
                results[ownKey] = run.answers[key];

            return results;
        }
    }
}

//==============================================================================
juce::var TaskTable::get (const juce::String& taskId, const juce::String& digest)
{
    auto task = find (taskId, digest);

    if (task.isVoid())
        throw Error (codes::invalidParams, "Unknown task", {});

    return task;
}

bool TaskTable::holds (const juce::String& taskId, const juce::String& digest)
{
    return ! find (taskId, digest).isVoid();
}

juce::var TaskTable::find (const juce::String& taskId, const juce::String& digest)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto found = runs.find (taskId);
    return found != runs.end() && isVisible (*found->second, digest) ? found->second->detailed() : juce::var();
}

void TaskTable::update (const juce::String& taskId, const juce::String& digest, const juce::var& answers)
{
    bool goesOn = false;
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& run = visible (taskId, digest);
        auto& outstanding = run.outstanding;

        for (const auto& answer : answers.getDynamicObject()->getProperties())
        {
            const auto key = answer.name.toString();
            const auto question = std::find_if (outstanding.begin(), outstanding.end(), [&] (const Run::Question& q) { return q.key == key; });

            if (question == outstanding.end())
                continue;

            outstanding.erase (question);
            run.answers[key] = answer.value;
        }

        goesOn = outstanding.empty() && run.status == inputRequired;

        if (goesOn)
        {
            run.status = working;
            run.touch();
        }
    }

    if (goesOn)
        changed (taskId);
    else
        recordChanged.notify_all();
}

void TaskTable::cancel (const juce::String& taskId, const juce::String& digest)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& run = visible (taskId, digest);

        if (isTerminal (run.status))
            return;

        run.cancelledFlag = true;
        run.settle (cancelled, {}, "Cancelled by the client");
    }

    changed (taskId);
}

/** True for a task that has begun, is the credential's and has not outlived its time to live
    ended; called with the lock held. */
bool TaskTable::isVisible (const Run& run, const juce::String& digest)
{
    return run.begun && run.digest == digest && ! (isTerminal (run.status) && run.expired (juce::Time::currentTimeMillis()));
}

/** The credential's task of that id; called with the lock held. */
TaskTable::Run& TaskTable::visible (const juce::String& taskId, const juce::String& digest)
{
    const auto found = runs.find (taskId);

    if (found == runs.end() || ! isVisible (*found->second, digest))
        throw Error (codes::invalidParams, "Unknown task", {});

    return *found->second;
}

void TaskTable::end()
{
    Runs finished;
    {
        const std::lock_guard<std::mutex> guard (lock);
        over = true;

        for (auto& [id, run] : runs)
        {
            run->cancelledFlag = true;
            finished.push_back (run);
        }

        runs.clear();
    }

    recordChanged.notify_all();
    join (finished);
}

void TaskTable::changed (const juce::String& taskId)
{
    recordChanged.notify_all();

    if (listener != nullptr)
        listener (taskId);
}

/** Takes out the runs whose threads have ended and that nobody can ask for any more: those
    whose requests gave up before they became tasks, and tasks past their time to live. A run
    that ended before it began is its waiting request's to take. Called with the lock held. */
void TaskTable::takeFinished (Runs& finished)
{
    const auto now = juce::Time::currentTimeMillis();

    for (auto entry = runs.begin(); entry != runs.end();)
    {
        const auto& run = *entry->second;

        if (run.ended && (run.abandoned || run.expired (now)))
        {
            finished.push_back (entry->second);
            entry = runs.erase (entry);
        }
        else
            ++entry;
    }
}

void TaskTable::join (const Runs& finished)
{
    // A task's handler that ends the tasks (stopping its server, say) cannot wait for itself.
    for (const auto& run : finished)
        if (run->thread.joinable() && run->thread.get_id() != std::this_thread::get_id())
            run->thread.join();
        else if (run->thread.joinable())
            run->thread.detach();
}

} // namespace detail
} // namespace varnock::mcp
