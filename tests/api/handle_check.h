#pragma once

#include <gtest/gtest.h>

#include "testkit/handles.h"

// A fixture whose every test must end holding the handles (file descriptors) it began with, so
// that a call that leaves a file open fails the test that made it.
class handle_check : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GoogleTest on Windows keeps a handle to each thread that first records a trace or a
        // failure, for its thread-local data (a thread handle that its watcher thread holds
        // until the thread ends). Taken here, it is not counted as the library's.
        {
            SCOPED_TRACE("handles counted from here");
        }
        handles_before_ = varnel_testkit::open_handle_count();
    }
    void TearDown() override
    {
        EXPECT_EQ(varnel_testkit::open_handle_count(), handles_before_)
            << "a file handle was left open";
    }

private:
    long handles_before_ = 0;
};
