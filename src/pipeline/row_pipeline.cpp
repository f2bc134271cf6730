#include "pipeline/row_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>

#include "decisions/rate_aware_decision.h"
#include "input/frame_damage.h"

namespace kavel::coder {

namespace {

// What a thread needs to analyse one row without the lock.
struct row_work {
    row_task task;
    input::open_image* image = nullptr;
    bool in_order = false;
    analysed_row* result = nullptr;
    int target = -1;
    frame_store* source = nullptr;
};

// The loaded row's pels into the picture's copy of its source.
void copy_strip_into(const encoder_state& job, const strip_buffers& strip, int y, frame_store& source)
{
    const size_t width = static_cast<size_t>(job.padded_width);
    const size_t luma_at = static_cast<size_t>(y) * width, chroma_at = luma_at / 4;
    std::copy(strip.luminance.begin(), strip.luminance.end(), source.luminance.begin() + static_cast<ptrdiff_t>(luma_at));
    std::copy(strip.cb.begin(), strip.cb.end(), source.cb.begin() + static_cast<ptrdiff_t>(chroma_at));
    std::copy(strip.cr.begin(), strip.cr.end(), source.cr.begin() + static_cast<ptrdiff_t>(chroma_at));
}

size_t picture_macroblocks(const encoder_state& job)
{
    return static_cast<size_t>(job.padded_width / 16) * static_cast<size_t>(job.padded_height / 16);
}

picture_in_flight& picture_at(row_pipeline& pipeline, int64_t index)
{
    return pipeline.pictures[static_cast<size_t>(index - pipeline.first_picture)];
}

bool rows_done(const store_slot& store, int row, int margin, int rows)
{
    const int last = std::min(rows - 1, row + margin);
    for (int r = std::max(0, row - margin); r <= last; ++r) {
        if (!store.row_done[static_cast<size_t>(r)]) return false;
    }
    return true;
}

// Whether every reference row the row may read is reconstructed.
bool ready(row_pipeline& pipeline, const row_in_flight& row)
{
    const picture_in_flight& picture = picture_at(pipeline, row.picture);
    if (picture.failure || picture.opened != open_stage::open) return false;
    if (picture.rows_in_order && row.y / 16 != picture.rows_loaded) return false;
    if (pipeline.carry_slices && !row_starts_slice(*pipeline.job, row.y) && picture.carried_row != row.y / 16 - 1) {
        return false;
    }
    const picture_params& entry = picture.entry;
    if (entry.picture_type == picture_type_i) return true;
    const int r = row.y / 16;
    if (!rows_done(*pipeline.stores[static_cast<size_t>(picture.older)], r, reference_row_margin(entry.forward_r_size),
                   pipeline.rows_per_picture)) {
        return false;
    }
    return entry.picture_type != picture_type_b ||
           rows_done(*pipeline.stores[static_cast<size_t>(picture.newer)], r,
                     reference_row_margin(entry.backward_r_size), pipeline.rows_per_picture);
}

// A picture to open or a row to analyse.
struct task {
    picture_in_flight* picture = nullptr;
    row_in_flight* row = nullptr;
    explicit operator bool() const { return picture || row; }
};

// Pictures to open first, then the first waiting row in coding order that is
// ready: the writer needs the early ones first. The writer opens only the
// picture it is about to write, so that a file that makes it wait cannot hold
// back the lines of the pictures before.
// Whether another file may be opened now. Pictures open one at a time in
// coding order, so the files held are always those of the earliest pictures,
// which close as they are written; while descriptors are left, and one file
// at a time when none are, as with one thread. A written picture's file
// counts until it is closed.
bool may_open(const row_pipeline& pipeline)
{
    return !pipeline.opening_file &&
           (pipeline.held_files < pipeline.open_files_allowed || pipeline.held_files == 0);
}

task find_task(row_pipeline& pipeline, bool writer)
{
    for (picture_in_flight& picture : pipeline.pictures) {
        if (picture.opened == open_stage::waiting && !picture.failure) {
            if ((!writer || &picture == &pipeline.pictures.front()) && may_open(pipeline)) {
                return {&picture, nullptr};
            }
            break;
        }
    }
    for (row_in_flight& row : pipeline.rows) {
        if (row.stage == row_stage::waiting && ready(pipeline, row)) return {nullptr, &row};
    }
    return {};
}

// Up to limit tasks a worker could start now.
int count_ready(row_pipeline& pipeline, int limit)
{
    int count = 0;
    for (const picture_in_flight& picture : pipeline.pictures) {
        if (count >= limit) return count;
        if (picture.opened == open_stage::waiting && !picture.failure) {
            if (!may_open(pipeline)) break;
            ++count;
        }
    }
    for (const row_in_flight& row : pipeline.rows) {
        if (count >= limit) return count;
        if (row.stage == row_stage::waiting && ready(pipeline, row)) ++count;
    }
    return count;
}

// Called with the lock held after tasks may have become ready: wakes as many
// idle workers as there are ready tasks not yet promised to a woken one, and
// the writer when no worker is left to take them. Waking every thread on each
// change had them queue on the lock, the writer among them, while the rows
// they were woken for were few or none.
void offer_work(row_pipeline& pipeline)
{
    const int idle = pipeline.idle_workers - pipeline.wakes_pending;
    if (idle <= 0 && !pipeline.writer_waiting) return;
    int wanted = count_ready(pipeline, pipeline.wakes_pending + std::max(idle, 0) + 1) - pipeline.wakes_pending;
    for (int woken = 0; wanted > 0 && woken < idle; ++woken, --wanted) {
        ++pipeline.wakes_pending;
        pipeline.work_ready.notify_one();
    }
    if (wanted > 0 && pipeline.writer_waiting) pipeline.writer_wake.notify_one();
}

// Opens the picture's file with the lock released meanwhile.
void run_open(row_pipeline& pipeline, picture_in_flight& picture, std::unique_lock<std::mutex>& guard)
{
    picture.opened = open_stage::opening;
    picture.holds_file = true;
    ++pipeline.held_files;
    pipeline.opening_file = true;
    // A descriptor may be lacking though the count said otherwise: the process
    // takes one now and then (the C library, to learn the processor count).
    // With other files held the picture waits for one of them to close; the
    // only file is tried again for a while before it is a failure.
    const bool may_wait = pipeline.held_files > 1;
    const std::string name = picture.file_name;
    offer_work(pipeline);
    guard.unlock();
    input::open_image image;
    std::exception_ptr failure;
    bool out_of_descriptors = false;
    for (int attempt = 0;; ++attempt) {
        const bool last_attempt = !may_wait && attempt == 20;
        out_of_descriptors = false;
        try {
            image = input::open_frame_file(*pipeline.job->frames, name, last_attempt ? nullptr : &out_of_descriptors);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!out_of_descriptors || may_wait) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    guard.lock();
    pipeline.opening_file = false;
    if (out_of_descriptors) {
        picture.opened = open_stage::waiting;
        picture.holds_file = false;
        --pipeline.held_files;
        pipeline.open_files_allowed = pipeline.held_files;
        offer_work(pipeline);
        return;
    }
    // the next picture's file may open now
    offer_work(pipeline);
    picture.image = std::move(image);
    picture.opened = open_stage::open;
    if (failure) {
        picture.failure = std::move(failure);
        pipeline.open_failed = true;
    }
    if (pipeline.writer_waiting && &picture == &pipeline.pictures.front()) pipeline.writer_wake.notify_one();
}

// Analyses the row with the lock released meanwhile; guard holds the lock before and after.
void run_row(row_pipeline& pipeline, row_in_flight& row, row_scratch& scratch, std::unique_lock<std::mutex>& guard,
             bool writer)
{
    row.stage = row_stage::running;
    picture_in_flight& picture = picture_at(pipeline, row.picture);
    row_work work;
    work.task.picture = picture.entry;
    if (!picture.row_quant.empty()) work.task.picture.quant_scale = picture.row_quant[static_cast<size_t>(row.y / 16)];
    work.image = &picture.image;
    work.in_order = picture.rows_in_order;
    work.task.references.older = &pipeline.stores[static_cast<size_t>(picture.older)]->store;
    work.task.references.newer = &pipeline.stores[static_cast<size_t>(picture.newer)]->store;
    work.task.references.older_field = &pipeline.stores[static_cast<size_t>(picture.older)]->field;
    work.task.references.newer_field = &pipeline.stores[static_cast<size_t>(picture.newer)]->field;
    work.task.references.frame_number = picture.frame_number;
    work.task.references.standstill = picture.standstill;
    work.task.references.budget_decisions = picture.budget_decisions;
    work.task.references.noise256 = picture.noise256;
    if (!picture.searches.empty()) work.task.references.searches = picture.searches.data();
    work.task.references.searches_known = picture.searches_known;
    if (picture.target >= 0) work.task.references.target = &pipeline.stores[static_cast<size_t>(picture.target)]->store;
    if (pipeline.carry_slices && !row_starts_slice(*pipeline.job, row.y)) work.task.start = picture.carried;
    work.target = picture.target;
    work.source = picture.source.get();
    work.task.y = row.y;
    work.result = row.result.get();
    offer_work(pipeline);
    guard.unlock();

    std::exception_ptr failure;
    // with one thread the writer codes each macroblock itself
    scratch.code_whole_rows = pipeline.window_rows > 1;
    try {
        load_row(*pipeline.job, *work.image, work.task.y, scratch);
        if (work.source) copy_strip_into(*pipeline.job, scratch.strip, work.task.y, *work.source);
        if (work.in_order) {
            // the next row's strip may load now
            guard.lock();
            ++picture.rows_loaded;
            offer_work(pipeline);
            guard.unlock();
        }
        analyse_row(*pipeline.job, work.task, scratch, *work.result);
    } catch (...) {
        failure = std::current_exception();
    }

    guard.lock();
    row.stage = row_stage::done;
    row.failure = std::move(failure);
    if (pipeline.carry_slices && !row.failure && !row_starts_slice(*pipeline.job, work.task.y + 16)) {
        picture.carried_row = work.task.y / 16;
        picture.carried = work.result->end;
    }
    if (work.target >= 0 && !row.failure) {
        pipeline.stores[static_cast<size_t>(work.target)]->row_done[static_cast<size_t>(work.task.y / 16)] = 1;
    }
    if (pipeline.writer_waiting && &row == &pipeline.rows.front()) pipeline.writer_wake.notify_one();
    if (writer) offer_work(pipeline);
}

void run_task(row_pipeline& pipeline, const task& next, row_scratch& scratch, std::unique_lock<std::mutex>& guard,
              bool writer)
{
    if (next.picture) {
        run_open(pipeline, *next.picture, guard);
    } else {
        run_row(pipeline, *next.row, scratch, guard, writer);
    }
}

void work_rows(row_pipeline& pipeline)
{
    row_scratch scratch;
    std::unique_lock guard(pipeline.lock);
    while (!pipeline.stopping) {
        if (const task next = find_task(pipeline, false)) {
            run_task(pipeline, next, scratch, guard, false);
            continue;
        }
        ++pipeline.idle_workers;
        pipeline.work_ready.wait(guard);
        --pipeline.idle_workers;
        if (pipeline.wakes_pending > 0) --pipeline.wakes_pending;
    }
}

// The writer waits for its front row or picture, or for work to help with.
void writer_wait(row_pipeline& pipeline, std::unique_lock<std::mutex>& guard)
{
    pipeline.writer_waiting = true;
    pipeline.writer_wake.wait(guard);
    pipeline.writer_waiting = false;
}

// A reference store no role and no picture in flight refers to, or a new one.
int acquire_store(row_pipeline& pipeline)
{
    for (size_t i = 0; i < pipeline.stores.size(); ++i) {
        store_slot& slot = *pipeline.stores[i];
        if (slot.holds == 0) {
            std::fill(slot.row_done.begin(), slot.row_done.end(), 0);
            return static_cast<int>(i);
        }
    }
    auto slot = std::make_unique<store_slot>();
    slot->store = make_frame_store(pipeline.job->padded_width, pipeline.job->padded_height);
    slot->row_done.assign(static_cast<size_t>(pipeline.rows_per_picture), 0);
    pipeline.stores.push_back(std::move(slot));
    return static_cast<int>(pipeline.stores.size() - 1);
}

// Called with the lock held: the picture's store roles, as the one-thread coder
// exchanged its two stores before every I and P picture.
void add_picture(row_pipeline& pipeline, picture_in_flight picture)
{
    const bool b_picture = picture.entry.picture_type == picture_type_b;
    if (pipeline.reconstruct_references && !b_picture) {
        const int target = acquire_store(pipeline);
        --pipeline.stores[static_cast<size_t>(pipeline.role_older)]->holds;
        pipeline.role_older = pipeline.role_newer;
        pipeline.role_newer = target;
        ++pipeline.stores[static_cast<size_t>(target)]->holds;
        picture.target = target;
        const encoder_state& job = *pipeline.job;
        start_vector_field(pipeline.stores[static_cast<size_t>(target)]->field, job.mode, picture_macroblocks(job),
                           picture.entry.picture_type, picture.frame_number,
                           pipeline.stores[static_cast<size_t>(pipeline.role_older)]->field);
    }
    picture.older = pipeline.role_older;
    picture.newer = pipeline.role_newer;
    ++pipeline.stores[static_cast<size_t>(picture.older)]->holds;
    ++pipeline.stores[static_cast<size_t>(picture.newer)]->holds;
    const encoder_state& job = *pipeline.job;
    // Only a constant rate codes a picture again; the verbosity-3 lines come from the searches.
    if (job.mode.constant_rate && !job.mode.rate_aware && picture.entry.picture_type != picture_type_i &&
        job.params->verbosity < 3) {
        picture.searches.resize(picture_macroblocks(job));
    }
    if (pipeline.keep_sources) {
        picture.source = std::make_unique<frame_store>(
            make_frame_store(pipeline.job->padded_width, pipeline.job->padded_height));
    }
    if (pipeline.reconstruct_b && b_picture) {
        // held by the picture alone: nothing refers to it
        picture.target = acquire_store(pipeline);
        ++pipeline.stores[static_cast<size_t>(picture.target)]->holds;
    }
    pipeline.pictures.push_back(std::move(picture));
}

// The next picture of the plan as it enters the window, its frame named, or
// taken from the y4m stream; none at the end of the plan. The writer's, without
// the lock: planning may read ahead, and taking a frame reads it.
std::optional<picture_in_flight> plan_next_picture(row_pipeline& pipeline)
{
    const planned_picture* next = picture_at(*pipeline.plan, pipeline.next_picture);
    if (!next) return std::nullopt;
    const planned_picture planned = *next;
    picture_in_flight picture;
    picture.frame_number = planned.frame_number;
    picture.entry = planned.entry;
    picture.row_quant = pipeline.allowed_row_quant;
    picture.budget_decisions = pipeline.allowed_budget_decisions;
    picture.noise256 = pipeline.allowed_noise256;
    picture.rows_in_order = pipeline.job->frames->format.image_type == input::image_type_png;
    input::frame_source& frames = *pipeline.job->frames;
    try {
        if (frames.y4m_mode) {
            picture.image = input::take_stream_frame(frames, planned.frame_number);
            picture.opened = open_stage::open;
        } else {
            picture.file_name = input::frame_file(frames, planned.frame_number);
        }
    } catch (...) {
        picture.failure = std::current_exception();
        picture.opened = open_stage::open;
        pipeline.admission_stopped = true;
    }
    return picture;
}

// The next row of the admitted pictures into the window.
void admit_row(row_pipeline& pipeline)
{
    row_in_flight row;
    row.picture = pipeline.next_picture;
    row.y = 16 * pipeline.next_row;
    if (pipeline.spare_results.empty()) {
        row.result = std::make_unique<analysed_row>();
    } else {
        row.result = std::move(pipeline.spare_results.back());
        pipeline.spare_results.pop_back();
    }
    pipeline.rows.push_back(std::move(row));
    if (++pipeline.next_row == pipeline.rows_per_picture) {
        pipeline.next_row = 0;
        ++pipeline.next_picture;
    }
}

// The writer admits rows in coding order while the window has room, opening
// each picture's file (in coding order, as the frame source requires) first.
// Called with the lock held, which is let go only to name a new picture's file.
void admit(row_pipeline& pipeline, std::unique_lock<std::mutex>& guard)
{
    bool added = false;
    while (!pipeline.admission_stopped) {
        if (pipeline.open_failed) pipeline.admission_stopped = true;
        if (pipeline.admission_stopped || pipeline.rows.size() >= pipeline.window_rows) break;
        if (pipeline.next_picture >= pipeline.allowed_pictures) break;
        if (pipeline.first_picture + static_cast<int64_t>(pipeline.pictures.size()) == pipeline.next_picture) {
            // (the workers go on with the rows in the window meanwhile)
            guard.unlock();
            std::optional<picture_in_flight> picture = plan_next_picture(pipeline);
            guard.lock();
            if (!picture) break;
            add_picture(pipeline, std::move(*picture));
            added = true;
            if (pipeline.admission_stopped) break;
        }
        admit_row(pipeline);
        added = true;
    }
    if (added) offer_work(pipeline);
}

// Called by the writer with the lock held: the row it wrote last leaves the window.
void drop_written_row(row_pipeline& pipeline)
{
    if (!pipeline.row_written) return;
    pipeline.row_written = false;
    pipeline.spare_results.push_back(std::move(pipeline.rows.front().result));
    pipeline.rows.pop_front();
}

// Closes a picture's file, taken out of the pipeline, and gives its
// descriptor back to the pictures waiting to open theirs.
void close_picture_file(row_pipeline& pipeline, input::open_image& image, bool held)
{
    image = {};
    if (!held) return;
    std::lock_guard guard(pipeline.lock);
    --pipeline.held_files;
    offer_work(pipeline);
}

// Descriptors this process may still open; SIZE_MAX when the limit is so high
// that the pictures in flight (a few dozen at most) cannot reach it.
size_t free_descriptors()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 4096) {
        return SIZE_MAX;
    }
    size_t free = 0;
    for (int descriptor = 0; descriptor < static_cast<int>(limit.rlim_cur); ++descriptor) {
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) ++free;
    }
    return free;
}

}  // namespace

int available_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void start_pipeline(row_pipeline& pipeline, const encoder_state& job, sequence_plan& plan,
                    int threads)
{
    pipeline.job = &job;
    pipeline.plan = &plan;
    pipeline.rows_per_picture = job.padded_height / 16;
    const size_t rows = static_cast<size_t>(pipeline.rows_per_picture);
    pipeline.reconstruct_references =
        !job.params->xing_mode && (job.scheme_has_predictions || job.keep_all_reconstructions);
    pipeline.reconstruct_b = !job.params->xing_mode && job.keep_b_reconstructions;
    pipeline.keep_sources = job.keep_sources;
    // (a picture shown again under a constant rate decides with the predictors too)
    pipeline.carry_slices = job.mode.slice_per_row;
    // Finished rows wait in the window while the front row or the writer is
    // held up (taken off its processor, mostly), and with no room left the
    // workers idle: the room beyond two pictures grows with the rows the
    // threads finish meanwhile. A row costs little to keep once it is coded.
    pipeline.window_rows = threads <= 1 ? 1 : std::min(2 * rows + 24 * static_cast<size_t>(threads), 12 * rows);
    // one descriptor spare for those the process takes now and then
    if (!job.frames->y4m_mode) pipeline.open_files_allowed = std::max<size_t>(free_descriptors(), 1) - 1;

    // Both roles start on one picture of zeros, complete from the start.
    auto zeros = std::make_unique<store_slot>();
    zeros->store = make_frame_store(job.padded_width, job.padded_height);
    zeros->row_done.assign(rows, 1);
    zeros->holds = 2;
    pipeline.stores.push_back(std::move(zeros));

    for (int i = 1; i < threads; ++i) {
        try {
            pipeline.workers.emplace_back([&pipeline] { work_rows(pipeline); });
        } catch (const std::system_error&) {
            break;  // no room for another thread: the ones there are write the same bytes
        }
    }
}

void stop_pipeline(row_pipeline& pipeline)
{
    {
        std::lock_guard guard(pipeline.lock);
        pipeline.stopping = true;
    }
    pipeline.work_ready.notify_all();
    pipeline.workers.clear();
}

row_pipeline::~row_pipeline()
{
    stop_pipeline(*this);
}

void allow_next_picture(row_pipeline& pipeline, const std::vector<int16_t>& row_quant, bool budget_decisions,
                        int noise256)
{
    std::lock_guard guard(pipeline.lock);
    drop_written_row(pipeline);
    pipeline.allowed_pictures = pipeline.next_picture + 1;
    pipeline.allowed_row_quant = row_quant;
    pipeline.allowed_budget_decisions = budget_decisions;
    pipeline.allowed_noise256 = noise256;
}

void recode_front_picture(row_pipeline& pipeline, const std::vector<int16_t>& row_quant, bool standstill,
                          bool budget_decisions)
{
    input::open_image image;
    bool held = false;
    {
        std::lock_guard guard(pipeline.lock);
        drop_written_row(pipeline);
        picture_in_flight& picture = pipeline.pictures.front();
        picture.row_quant = row_quant;
        picture.standstill = standstill;
        picture.budget_decisions = budget_decisions;
        // every row has been searched (and written) once
        picture.searches_known = !picture.searches.empty();
        if (picture.target >= 0 && picture.entry.picture_type != picture_type_b) {
            // the vectors start again from zero, and a picture shown again leaves them there
            const encoder_state& job = *pipeline.job;
            start_vector_field(pipeline.stores[static_cast<size_t>(picture.target)]->field, job.mode,
                               picture_macroblocks(job), picture.entry.picture_type, picture.frame_number,
                               pipeline.stores[static_cast<size_t>(picture.older)]->field);
        }
        picture.rows_loaded = 0;
        picture.carried_row = -1;
        if (!pipeline.job->frames->y4m_mode) {
            // a PNG decoder is past its last row: every file opens afresh
            image = std::move(picture.image);
            picture.image = {};
            picture.opened = open_stage::waiting;
            held = picture.holds_file;
            picture.holds_file = false;
        }
        pipeline.next_picture = pipeline.first_picture;
        pipeline.next_row = 0;
    }
    // image closes outside the lock
    close_picture_file(pipeline, image, held);
}

void check_front_picture(row_pipeline& pipeline, row_scratch& scratch)
{
    const char* damage = nullptr;
    std::string name;
    {
        std::unique_lock guard(pipeline.lock);
        drop_written_row(pipeline);
        admit(pipeline, guard);
        const picture_in_flight& picture = pipeline.pictures.front();
        while (picture.opened != open_stage::open) {
            if (const task next = find_task(pipeline, true)) {
                run_task(pipeline, next, scratch, guard, true);
            } else {
                writer_wait(pipeline, guard);
            }
        }
        if (picture.failure) std::rethrow_exception(picture.failure);
        damage = picture.image.damage;
        name = picture.image.name;
    }
    // where one thread would have opened the frame
    if (damage) input::report_damaged_frame(*pipeline.job->frames, name, damage);
}

const analysed_row& front_row(row_pipeline& pipeline, row_scratch& scratch)
{
    std::unique_lock guard(pipeline.lock);
    drop_written_row(pipeline);
    admit(pipeline, guard);
    row_in_flight& front = pipeline.rows.front();
    while (front.stage != row_stage::done) {
        // a file that fails to open again when a picture is coded once more
        if (pipeline.pictures.front().failure) std::rethrow_exception(pipeline.pictures.front().failure);
        if (const task next = find_task(pipeline, true)) {
            run_task(pipeline, next, scratch, guard, true);
        } else {
            writer_wait(pipeline, guard);
        }
    }
    if (front.failure) std::rethrow_exception(front.failure);
    return *front.result;
}

void pop_front_row(row_pipeline& pipeline)
{
    // taken out at the writer's next call, under the lock it takes then anyway
    pipeline.row_written = true;
}

const frame_store* front_source(row_pipeline& pipeline)
{
    std::lock_guard guard(pipeline.lock);
    drop_written_row(pipeline);
    return pipeline.pictures.front().source.get();
}

const frame_store* front_reconstruction(row_pipeline& pipeline)
{
    std::lock_guard guard(pipeline.lock);
    drop_written_row(pipeline);
    const picture_in_flight& picture = pipeline.pictures.front();
    return picture.target >= 0 ? &pipeline.stores[static_cast<size_t>(picture.target)]->store : nullptr;
}

void pop_front_picture(row_pipeline& pipeline)
{
    input::open_image image;
    bool held = false;
    {
        std::lock_guard guard(pipeline.lock);
        drop_written_row(pipeline);
        picture_in_flight& picture = pipeline.pictures.front();
        --pipeline.stores[static_cast<size_t>(picture.older)]->holds;
        --pipeline.stores[static_cast<size_t>(picture.newer)]->holds;
        if (picture.target >= 0 && picture.entry.picture_type == picture_type_b) {
            --pipeline.stores[static_cast<size_t>(picture.target)]->holds;
        }
        image = std::move(picture.image);
        held = picture.holds_file;
        pipeline.pictures.pop_front();
        ++pipeline.first_picture;
    }
    // all its rows are read: damage in the middle of its compressed data shows now
    input::report_decoding_damage(*pipeline.job->frames, image);
    input::give_back_stream_frame(*pipeline.job->frames, image);
    // image closes outside the lock
    close_picture_file(pipeline, image, held);
}

}  // namespace kavel::coder
