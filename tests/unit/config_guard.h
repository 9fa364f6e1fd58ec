// Changes the run configuration and the switches for the life of the object
// and puts both back as they were after: tests set what they need this way.
#pragma once

#include <functional>

#include "base/base.h"

class config_guard {
public:
    config_guard() : config_(config()), switches_(switches()) {}
    explicit config_guard(const std::function<void(run_config&)>& change) : config_guard() { set(change); }
    ~config_guard() {
        set_config(config_);
        switches() = switches_;
    }
    config_guard(const config_guard&) = delete;
    config_guard& operator=(const config_guard&) = delete;

    // Applies the change to the configuration in effect.
    static void set(const std::function<void(run_config&)>& change) {
        run_config c = config();
        change(c);
        set_config(c);
    }

private:
    run_config config_;
    run_switches switches_;
};
