#include "scheduler_part.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "text.hpp"

namespace wexmap {
namespace {

constexpr const char* kSlurmId = "SLURM_ARRAY_TASK_ID";
constexpr const char* kSlurmMin = "SLURM_ARRAY_TASK_MIN";
constexpr const char* kSlurmMax = "SLURM_ARRAY_TASK_MAX";
constexpr const char* kSlurmStep = "SLURM_ARRAY_TASK_STEP";
constexpr const char* kSlurmCount = "SLURM_ARRAY_TASK_COUNT";
constexpr const char* kBatchIndex = "AWS_BATCH_JOB_ARRAY_INDEX";
constexpr const char* kBatchSize = "AWS_BATCH_JOB_ARRAY_SIZE";
constexpr const char* kJobIndex = "JOB_COMPLETION_INDEX";

// A variable's number, or nothing when it is not set; a value that is not a
// plain decimal number is an error.
std::optional<std::uint64_t> number(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  if (value == nullptr) return std::nullopt;
  const auto parsed = decimal_number(value);
  if (!parsed) throw Error(fmt::format("{} is {}, not a whole number", name, debug_quoted(value)));
  return parsed;
}

std::uint64_t required(const EnvLookup& env, const char* name, const char* because) {
  const auto value = number(env, name);
  if (!value) throw Error(fmt::format("{} is set but {} is not", because, name));
  return *value;
}

// A count given as --part auto/N must be the scheduler's own: a mismatch
// would leave tiles out or seed some twice.
void check_count(std::optional<std::uint64_t> given, std::uint64_t found, std::string_view what) {
  if (given && *given != found) {
    throw Error(fmt::format("--part auto/{} does not match the {} tasks of {}", *given, found, what));
  }
}

seeder::PartChoice from_slurm(std::optional<std::uint64_t> count, const EnvLookup& env) {
  const std::uint64_t id = required(env, kSlurmId, kSlurmId);
  const std::uint64_t min = required(env, kSlurmMin, kSlurmId);
  const std::uint64_t max = required(env, kSlurmMax, kSlurmId);
  const auto step = number(env, kSlurmStep);
  const auto tasks = number(env, kSlurmCount);
  if (!step && !tasks) {
    throw Error(fmt::format("{} is set but neither {} nor {}: whether the array is one contiguous range "
                            "cannot be told",
                            kSlurmId, kSlurmStep, kSlurmCount));
  }
  if (min > max || id < min || id > max) {
    throw Error(fmt::format("{} {} lies outside {} {} to {} {}", kSlurmId, id, kSlurmMin, min, kSlurmMax, max));
  }
  const std::uint64_t span = max - min + 1;
  if (span == 0) throw Error(fmt::format("the Slurm array from {} to {} has too many tasks", min, max));
  // A stepped range (--array=0-6:2) or a list (--array=0,2,5) leaves indices
  // out, and the parts of the missing indices would never be seeded.
  if ((step && *step != 1) || (tasks && *tasks != span)) {
    throw Error(fmt::format("the Slurm array is not one contiguous range ({} tasks, indices {} to {}{}): "
                            "--part auto needs every index from the first to the last, as --array={}-{} "
                            "gives; use --part K/N for other arrays",
                            tasks ? fmt::format("{}", *tasks) : std::string("?"), min, max,
                            step && *step != 1 ? fmt::format(" in steps of {}", *step) : std::string(), min,
                            max));
  }
  check_count(count, span, "the Slurm array");
  return {id - min, span,
          fmt::format("from Slurm: {} {}, {} {} to {} {}", kSlurmId, id, kSlurmMin, min, kSlurmMax, max)};
}

seeder::PartChoice from_batch(std::optional<std::uint64_t> count, const EnvLookup& env) {
  const std::uint64_t index = required(env, kBatchIndex, kBatchIndex);
  const auto size = number(env, kBatchSize);
  if (!size && !count) {
    throw Error(fmt::format("{} is set but {} is not: give the count as --part auto/N", kBatchIndex, kBatchSize));
  }
  if (size) check_count(count, *size, "the AWS Batch array");
  const std::uint64_t parts = size ? *size : *count;
  if (index >= parts) {
    throw Error(fmt::format("{} {} is not below the {} tasks of the array", kBatchIndex, index, parts));
  }
  return {index, parts,
          size ? fmt::format("from AWS Batch: {} {}, {} {}", kBatchIndex, index, kBatchSize, *size)
               : fmt::format("from AWS Batch: {} {}, the count from --part auto/{}", kBatchIndex, index, parts)};
}

seeder::PartChoice from_indexed_job(std::optional<std::uint64_t> count, const EnvLookup& env) {
  const std::uint64_t index = required(env, kJobIndex, kJobIndex);
  if (!count) {
    throw Error(fmt::format("{} gives this task's index but not the count of parts: use --part auto/N with N "
                            "the Job's completions",
                            kJobIndex));
  }
  if (index >= *count) {
    throw Error(fmt::format("{} {} is not below the count of --part auto/{}", kJobIndex, index, *count));
  }
  return {index, *count, fmt::format("from {} {} and --part auto/{}", kJobIndex, index, *count)};
}

}  // namespace

seeder::PartChoice part_from_scheduler(std::optional<std::uint64_t> count, const EnvLookup& env) {
  struct Scheduler {
    const char* variable;
    seeder::PartChoice (*read)(std::optional<std::uint64_t>, const EnvLookup&);
  };
  const Scheduler schedulers[] = {
      {kSlurmId, from_slurm}, {kBatchIndex, from_batch}, {kJobIndex, from_indexed_job}};
  std::vector<const Scheduler*> found;
  for (const Scheduler& scheduler : schedulers) {
    if (env(scheduler.variable) != nullptr) found.push_back(&scheduler);
  }
  if (found.empty()) {
    throw Error(fmt::format("no array index of a scheduler in the environment (looked for {}, {} and {})",
                            kSlurmId, kBatchIndex, kJobIndex));
  }
  // Two indices could disagree, and which one the other tasks read is unknown.
  if (found.size() > 1) {
    throw Error(fmt::format("the environment holds the array indices of more than one scheduler ({} and {}); use "
                            "--part K/N",
                            found[0]->variable, found[1]->variable));
  }
  return found.front()->read(count, env);
}

}  // namespace wexmap
