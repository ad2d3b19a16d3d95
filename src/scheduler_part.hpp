#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "seeder/part_choice.hpp"

namespace wexmap {

/// Reads an environment variable: its value, or null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

/// The part this task of a scheduler's array job seeds (--part auto): the
/// index and the count from a Slurm job array (SLURM_ARRAY_TASK_ID, _MIN,
/// _MAX and _STEP or _COUNT; one contiguous range of indices, which may
/// start above 0), from an AWS Batch array job (AWS_BATCH_JOB_ARRAY_INDEX,
/// AWS_BATCH_JOB_ARRAY_SIZE), or from a Kubernetes Indexed Job
/// (JOB_COMPLETION_INDEX, whose pods do not see the count: `count` must
/// give it). `count`, when given, must agree with the scheduler's. Throws
/// `Error` saying what is missing or does not fit, and what was looked for.
seeder::PartChoice part_from_scheduler(std::optional<std::uint64_t> count, const EnvLookup& env);

}  // namespace wexmap
