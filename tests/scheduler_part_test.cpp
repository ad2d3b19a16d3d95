// --part auto: the part of a task of a scheduler's array job, from the
// scheduler's environment.
#include "scheduler_part.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "error.hpp"

namespace wexmap {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function refers to env and hands out pointers into its strings, so env must outlive
// it and stay unchanged while they are used. A variable that is not in the map gives null, as
// getenv does for an unset one.
EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    const auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  };
}

// Builds the environment of one Slurm array task. A null argument leaves its variable unset, which
// is how the cases drop the step, the count or the first index.
Env slurm(const char* id, const char* min, const char* max, const char* step, const char* count) {
  Env env;
  // The first pair is spelled out because the list takes its element type from it; nested braces
  // alone give nothing to deduce from.
  for (const auto& [name, value] : {std::pair{"SLURM_ARRAY_TASK_ID", id}, {"SLURM_ARRAY_TASK_MIN", min},
                                     {"SLURM_ARRAY_TASK_MAX", max}, {"SLURM_ARRAY_TASK_STEP", step},
                                     {"SLURM_ARRAY_TASK_COUNT", count}}) {
    // Needed for more than leaving the variable out: assigning a null pointer to a std::string is
    // undefined behaviour.
    if (value != nullptr) env[name] = value;
  }
  return env;
}

// For Slurm the expected index is the task's ID less the first index, and the number of parts is
// last less first plus one: ID 1 in 1 to 4 gives index 0 of 4, and ID 5 in 5 to 5 gives index 0 of
// 1. The other schedulers' indices already start at 0 and are taken as they are, with "07" read as
// 7.
TEST(SchedulerPart, TheIndexAndTheCountFromEachScheduler) {
  struct Case {
    const char* name;
    Env env;
    // The N of --part auto/N, or nullopt for plain auto. It supplies the number of parts where the
    // environment has none, and has to agree with the environment where it has one.
    std::optional<std::uint64_t> count;
    std::uint64_t index;
    std::uint64_t parts;
    const char* origin;
  } const cases[] = {
      {"slurm --array=0-3", slurm("2", "0", "3", "1", "4"), std::nullopt, 2, 4,
       "from Slurm: SLURM_ARRAY_TASK_ID 2, SLURM_ARRAY_TASK_MIN 0 to SLURM_ARRAY_TASK_MAX 3"},
      {"slurm --array=1-4 counts from its first index", slurm("1", "1", "4", "1", "4"), std::nullopt, 0, 4,
       "from Slurm: SLURM_ARRAY_TASK_ID 1, SLURM_ARRAY_TASK_MIN 1 to SLURM_ARRAY_TASK_MAX 4"},
      {"slurm with the step alone", slurm("3", "0", "3", "1", nullptr), std::nullopt, 3, 4,
       "from Slurm: SLURM_ARRAY_TASK_ID 3, SLURM_ARRAY_TASK_MIN 0 to SLURM_ARRAY_TASK_MAX 3"},
      {"slurm with the count alone, and auto/N agreeing", slurm("0", "0", "7", nullptr, "8"), 8, 0, 8,
       "from Slurm: SLURM_ARRAY_TASK_ID 0, SLURM_ARRAY_TASK_MIN 0 to SLURM_ARRAY_TASK_MAX 7"},
      {"slurm, one task", slurm("5", "5", "5", "1", "1"), std::nullopt, 0, 1,
       "from Slurm: SLURM_ARRAY_TASK_ID 5, SLURM_ARRAY_TASK_MIN 5 to SLURM_ARRAY_TASK_MAX 5"},
      {"aws batch", {{"AWS_BATCH_JOB_ARRAY_INDEX", "9"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "10"}}, std::nullopt, 9, 10,
       "from AWS Batch: AWS_BATCH_JOB_ARRAY_INDEX 9, AWS_BATCH_JOB_ARRAY_SIZE 10"},
      {"aws batch without its size, given as auto/N", {{"AWS_BATCH_JOB_ARRAY_INDEX", "1"}}, 3, 1, 3,
       "from AWS Batch: AWS_BATCH_JOB_ARRAY_INDEX 1, the count from --part auto/3"},
      {"kubernetes indexed job", {{"JOB_COMPLETION_INDEX", "07"}}, 16, 7, 16,
       "from JOB_COMPLETION_INDEX 7 and --part auto/16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const seeder::PartChoice part = part_from_scheduler(c.count, lookup(c.env));
    EXPECT_EQ(c.index, part.index);
    EXPECT_EQ(c.parts, part.count);
    EXPECT_EQ(c.origin, part.origin);
  }
}

// Each refusal says what is missing or does not fit: a wrong count would
// leave tiles out or seed some twice.
TEST(SchedulerPart, RefusesWhatWouldNotSplitTheRegionOnce) {
  // An array passes as contiguous on its step or its count, so each is tested on its own. Indices
  // 0 to 5 with a count of 3 are refused without a step, because that range holds 6 indices; with
  // neither variable set, nothing can show a gap. Indices must also lie below the number of parts,
  // so 4 is refused for auto/4, whose last index is 3.
  struct Case {
    Env env;
    std::optional<std::uint64_t> count;
    const char* message;
  } const cases[] = {
      {{}, std::nullopt,
       "no array index of a scheduler in the environment (looked for SLURM_ARRAY_TASK_ID, "
       "AWS_BATCH_JOB_ARRAY_INDEX and JOB_COMPLETION_INDEX)"},
      {{{"SLURM_JOB_ID", "12"}}, 4,
       "no array index of a scheduler in the environment (looked for SLURM_ARRAY_TASK_ID, "
       "AWS_BATCH_JOB_ARRAY_INDEX and JOB_COMPLETION_INDEX)"},
      {slurm("2", "0", "6", "2", "4"), std::nullopt,
       "the Slurm array is not one contiguous range (4 tasks, indices 0 to 6 in steps of 2): --part auto needs "
       "every index from the first to the last, as --array=0-6 gives; use --part K/N for other arrays"},
      {slurm("5", "0", "5", nullptr, "3"), std::nullopt,
       "the Slurm array is not one contiguous range (3 tasks, indices 0 to 5): --part auto needs every index "
       "from the first to the last, as --array=0-5 gives; use --part K/N for other arrays"},
      {slurm("1", "0", "3", nullptr, nullptr), std::nullopt,
       "SLURM_ARRAY_TASK_ID is set but neither SLURM_ARRAY_TASK_STEP nor SLURM_ARRAY_TASK_COUNT: whether the "
       "array is one contiguous range cannot be told"},
      {slurm("1", nullptr, "3", "1", "4"), std::nullopt, "SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_MIN is not"},
      {slurm("7", "0", "3", "1", "4"), std::nullopt,
       "SLURM_ARRAY_TASK_ID 7 lies outside SLURM_ARRAY_TASK_MIN 0 to SLURM_ARRAY_TASK_MAX 3"},
      {slurm("1", "0", "3", "1", "4"), 8, "--part auto/8 does not match the 4 tasks of the Slurm array"},
      {slurm("x1", "0", "3", "1", "4"), std::nullopt, "SLURM_ARRAY_TASK_ID is \"x1\", not a whole number"},
      {slurm(" 1", "0", "3", "1", "4"), std::nullopt, "SLURM_ARRAY_TASK_ID is \" 1\", not a whole number"},
      {{{"AWS_BATCH_JOB_ARRAY_INDEX", "2"}}, std::nullopt,
       "AWS_BATCH_JOB_ARRAY_INDEX is set but AWS_BATCH_JOB_ARRAY_SIZE is not: give the count as --part auto/N"},
      {{{"AWS_BATCH_JOB_ARRAY_INDEX", "2"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "2"}}, std::nullopt,
       "AWS_BATCH_JOB_ARRAY_INDEX 2 is not below the 2 tasks of the array"},
      {{{"AWS_BATCH_JOB_ARRAY_INDEX", "0"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "2"}}, 3,
       "--part auto/3 does not match the 2 tasks of the AWS Batch array"},
      {{{"JOB_COMPLETION_INDEX", "0"}}, std::nullopt,
       "JOB_COMPLETION_INDEX gives this task's index but not the count of parts: use --part auto/N with N the "
       "Job's completions"},
      {{{"JOB_COMPLETION_INDEX", "4"}}, 4, "JOB_COMPLETION_INDEX 4 is not below the count of --part auto/4"},
      {{{"JOB_COMPLETION_INDEX", "0"}, {"SLURM_ARRAY_TASK_ID", "0"}}, 4,
       "the environment holds the array indices of more than one scheduler (SLURM_ARRAY_TASK_ID and "
       "JOB_COMPLETION_INDEX); use --part K/N"},
  };
  for (const Case& c : cases) {
    // The expected message doubles as the name of the case, since these cases have no name of
    // their own.
    SCOPED_TRACE(c.message);
    try {
      part_from_scheduler(c.count, lookup(c.env));
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run; an exception of a type other than Error would end the whole
      // test.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // The whole text is compared, so rewording a message or changing how its numbers are printed
      // has to be matched in the table.
      EXPECT_EQ(c.message, e.message());
    }
  }
}

}  // namespace
}  // namespace wexmap
