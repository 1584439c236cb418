// Jobs and job data for the scheduler's tests: a job adds up its inputs'
// values and its own addend into its output, and can be told to fail, to
// succeed without an output, or to wait at a gate. Every object counts
// itself in a Census, so a test can see that nothing is left alive.
#pragma once

#include "Quorvane/Debug.h"
#include "Quorvane/Process.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Util/Jobs.h"
#include "Support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace JobsTest
{
using Quorvane::int32;
using QuorvaneTest::Gate;
using QuorvaneTest::WaitUntil;
using namespace Quorvane::Jobs;

/// Live objects and executions.
struct Census
{
    std::atomic<int> liveJobs{0};
    std::atomic<int> liveData{0};
    std::atomic<int> executions{0};
    /// Order of executions: each job takes the next number when it runs.
    std::atomic<int> sequence{0};
};

class ValueData : public JobData
{
public:
    ValueData(int value, Census& census) : m_Value(value), m_Census(census)
    {
        m_Census.liveData.fetch_add(1);
    }
    ~ValueData() override { m_Census.liveData.fetch_sub(1); }
    int m_Value;

private:
    Census& m_Census;
};

/// What a TestJob does.
struct Behaviour
{
    int addend = 0;
    bool fail = false;
    bool noOutput = false;
    Gate* gate = nullptr;
    /// Receives the output value (the end of a chain reports this way).
    std::atomic<int>* sink = nullptr;
};

class TestJob : public Job
{
public:
    TestJob(Census& census, int32 inputs, int32 jobClass, Behaviour behaviour = {})
        : Job(inputs), m_Census(census), m_Class(jobClass), m_Behaviour(behaviour)
    {
        m_Census.liveJobs.fetch_add(1);
    }
    ~TestJob() override { m_Census.liveJobs.fetch_sub(1); }

    bool Execute() override
    {
        m_Thread.store(Quorvane::Thread::CurrentPhysicalThread());
        m_Order.store(m_Census.sequence.fetch_add(1));
        m_Executed.fetch_add(1);
        m_Census.executions.fetch_add(1);
        if (m_Behaviour.gate != nullptr)
            m_Behaviour.gate->Pass();
        if (m_Behaviour.fail)
            return false;
        if (m_Behaviour.noOutput)
            return true;
        int sum = m_Behaviour.addend;
        for (int32 index = 0; index < GetNumInputs(); ++index)
            if (const ValueData* value = dynamic_cast<const ValueData*>(GetInputData(index)))
                sum += value->m_Value;
        if (m_Behaviour.sink != nullptr)
            m_Behaviour.sink->store(sum);
        SetOutputData(new ValueData(sum, m_Census));
        return true;
    }
    int32 GetJobClass() const override { return m_Class; }

    int Executed() const { return m_Executed.load(); }
    int Order() const { return m_Order.load(); }
    Quorvane::Thread::ThreadRecord* Thread() const { return m_Thread.load(); }

private:
    Census& m_Census;
    int32 m_Class;
    Behaviour m_Behaviour;
    std::atomic<int> m_Executed{0};
    std::atomic<int> m_Order{-1};
    std::atomic<Quorvane::Thread::ThreadRecord*> m_Thread{nullptr};
};

/// Pumps until the controller has no work left.
inline void RunToCompletion(JobController& controller)
{
    while (controller.Pump())
        Quorvane::Process::Sleep(0);
}

using AssertRecorder = QuorvaneTest::AssertRecorder;

} // namespace JobsTest
