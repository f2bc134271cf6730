// The rows of the job's pictures, analysed by a group of threads while the
// stream writer takes them in coding order. A row is ready once its picture's
// file is open and the reference rows within its vectors' reach are
// reconstructed, so rows of one picture run side by side, B pictures run
// beside the next reference picture, and each picture follows its reference
// as a wavefront. The writer opens files and admits rows in coding order, and
// analyses rows itself while it waits; with one thread it does all the work.
//
// Memory is bounded by the window: at most window_rows rows are admitted and
// not yet written (1 with one thread, else the rows of two pictures plus 24
// per thread, at most twelve pictures' worth), which holds at most
// window_rows / rows + 2 pictures in flight, each with its open file, and at
// most two reference pictures more than those.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal_error.h"
#include "job/encoder_state.h"
#include "job/sequence_plan.h"
#include "pipeline/picture_coding.h"

namespace kavel::coder {

// A reconstructed picture and which of its rows are complete.
struct store_slot {
    frame_store store;
    vector_field field;  // block match type 2: its macroblocks' vectors, complete with their rows
    std::vector<uint8_t> row_done;
    int holds = 0;  // roles and pictures in flight that refer to it
};

// A frame file is opened by any thread, as that may wait (a named pipe); a
// y4m stream's frames are taken from the stream in order by the writer.
enum class open_stage : uint8_t { waiting, opening, open };

struct picture_in_flight {
    int32_t frame_number = 0;
    picture_params entry;
    std::string file_name;
    open_stage opened = open_stage::waiting;
    bool holds_file = false;  // counted in held_files
    input::open_image image;
    std::exception_ptr failure;  // the frame could not be named or opened
    int older = 0, newer = 0;           // store slots
    int target = -1;                    // store slot of the reconstruction, or -1
    std::unique_ptr<frame_store> source;  // its pels as loaded, when the job keeps them
    bool rows_in_order = false;         // its rows load one after another (PNG)
    int rows_loaded = 0;
    // a quantizer per row under a constant rate (-b), else empty; and whether
    // the picture is coded again as a copy of its reference (too large at any quantizer)
    std::vector<int16_t> row_quant;
    bool standstill = false;
    bool budget_decisions = false;  // see picture_references
    int noise256 = 0;               // see picture_references
    std::vector<motion::mode_decision> searches;  // see picture_references
    bool searches_known = false;
    // the end of the latest row a row continuing its slice needs (block match type 2)
    int carried_row = -1;
    slice_carry carried;
};

enum class row_stage : uint8_t { waiting, running, done };

struct row_in_flight {
    int64_t picture = 0;  // coding-order index
    int y = 0;            // first line
    row_stage stage = row_stage::waiting;
    std::unique_ptr<analysed_row> result;
    std::exception_ptr failure;
};

struct row_pipeline {
    const encoder_state* job = nullptr;
    sequence_plan* plan = nullptr;  // the writer's: only it plans ahead
    int rows_per_picture = 0;
    size_t window_rows = 1;

    bool reconstruct_references = true;  // I and P reconstructions are read (not Xing, not intra-only)
    bool reconstruct_b = false;          // for tests and measures
    bool keep_sources = false;           // each picture's loaded rows copied for the measures
    bool carry_slices = false;           // rows continuing a slice need the row above decided first

    // the writer's side of admission, touched by the writer only
    int64_t next_picture = 0;  // next picture to admit
    int next_row = 0;          // its next row
    bool admission_stopped = false;
    bool row_written = false;  // the front row is written and leaves at the next call
    // Under a constant rate a picture's quantizers follow from the bits of the
    // pictures before it: pictures are admitted one at a time, when allowed.
    int64_t allowed_pictures = INT64_MAX;
    std::vector<int16_t> allowed_row_quant;
    bool allowed_budget_decisions = false;
    int allowed_noise256 = 0;

    bool open_failed = false;  // guarded by lock: a frame failed to open, admit no more
    // Frame files the pictures in flight may hold at once, from the descriptors
    // free at the start, and those they hold (guarded by lock: from the opening
    // until the file is closed). With none held one may always open, as with
    // one thread, so a low limit means opening ahead less, never a failure; a
    // descriptor lacking later (taken by the process itself) lowers the limit.
    size_t open_files_allowed = SIZE_MAX;
    size_t held_files = 0;
    bool opening_file = false;  // guarded by lock: one file opens at a time
    // everything below is shared and guarded by lock
    std::mutex lock;
    // Workers and the writer wait apart, and each change wakes one thread
    // that can use it: a worker that takes a task wakes the next idle one only
    // while more tasks are ready, and the writer wakes for its front row or
    // picture (or to help when no worker is idle).
    std::condition_variable work_ready;
    std::condition_variable writer_wake;
    int idle_workers = 0;   // waiting for work_ready
    int wakes_pending = 0;  // of those, woken and not yet running
    bool writer_waiting = false;
    bool stopping = false;
    std::deque<picture_in_flight> pictures;  // from first_picture on
    int64_t first_picture = 0;
    std::deque<row_in_flight> rows;  // admitted and not yet written, coding order
    std::vector<std::unique_ptr<store_slot>> stores;
    std::vector<std::unique_ptr<analysed_row>> spare_results;
    int role_older = 0, role_newer = 0;  // the reference roles after the last admitted picture

    std::vector<std::jthread> workers;  // last, so that they end before the rest goes

    row_pipeline() = default;
    row_pipeline(const row_pipeline&) = delete;
    row_pipeline& operator=(const row_pipeline&) = delete;
    ~row_pipeline();
};

// Sets up the window and starts threads - 1 worker threads (threads >= 1).
void start_pipeline(row_pipeline& pipeline, const encoder_state& job, sequence_plan& plan,
                    int threads);

// Ends the workers (each finishes its row first); also done on destruction.
void stop_pipeline(row_pipeline& pipeline);

// The calls of the stream writer, for the pictures of the plan in order.

// Starting the front picture: admits what the window allows, waits for its
// file to open (working meanwhile with scratch), throws the failure of naming
// or opening it, if any, and reports its damage.
void check_front_picture(row_pipeline& pipeline, row_scratch& scratch);

// Under a constant rate: the next picture may be admitted, with these row quantizers
// (and the rate-aware decisions of picture_references where asked for).
void allow_next_picture(row_pipeline& pipeline, const std::vector<int16_t>& row_quant, bool budget_decisions = false,
                        int noise256 = 0);

// Under a constant rate: the front picture, whose rows are all written, is
// analysed again with these quantizers, with the rate-aware decisions, or as a
// copy of its reference (its file opened again).
void recode_front_picture(row_pipeline& pipeline, const std::vector<int16_t>& row_quant, bool standstill,
                          bool budget_decisions = false);

// The front row once analysed (analysing rows meanwhile with scratch). Throws
// the failure of its analysis, if any.
const analysed_row& front_row(row_pipeline& pipeline, row_scratch& scratch);

// The front row is written (it leaves the window at the writer's next call).
void pop_front_row(row_pipeline& pipeline);

// The reconstruction of the front picture (I and P, and B for tests), whose rows
// are all written; null when it has none.
const frame_store* front_reconstruction(row_pipeline& pipeline);

// The source of the front picture as its rows were loaded, when the job keeps
// sources; null otherwise.
const frame_store* front_source(row_pipeline& pipeline);

// The front picture is written: its file closes and its references are let go.
void pop_front_picture(row_pipeline& pipeline);

// The processors this process may run on.
int available_processors();

}  // namespace kavel::coder
