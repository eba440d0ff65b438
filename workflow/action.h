#pragma once

#include "core/configfilereader.h"

class Job;

// A configured action: read by `parse` (which ends with `validate`), then run on jobs by `perform`,
// which returns true on success. What a failure does to the job is the perform node's decision.
class Action : public ConfigFileReader {
public:
    virtual bool perform(Job& job) = 0;
};
