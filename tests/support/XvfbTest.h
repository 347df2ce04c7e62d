#pragma once

// A GoogleTest fixture around XvfbDisplay.

#include <gtest/gtest.h>

#include <memory>

#include "Xvfb.h"

// A test with a display of its own, also set as this process's DISPLAY.
class XvfbTest : public testing::Test {
protected:
    void SetUp() override {
        try {
            xvfb_ = std::make_unique<XvfbDisplay>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        xvfb_->exportToEnvironment();
    }
    void TearDown() override { xvfb_.reset(); }

    const std::string& display() const { return xvfb_->display(); }

    std::unique_ptr<XvfbDisplay> xvfb_;
};
