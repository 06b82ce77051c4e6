// The Python entry. Importing creates the module with its two functions and does nothing else;
// run() owns the terminal, the interface state and the worker's channels for one session.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "agent/state.h"
#include "agent/worker.h"
#include "config/api_key.h"
#include "core/channel.h"
#include "core/process.h"
#include "core/result.h"
#include "core/running_groups.h"
#include "tui/app/app.h"
#include "tui/app/main_loop.h"
#include "tui/commands/sessions.h"
#include "tui/term/surface.h"
#include "tui/term/terminal.h"

namespace {

using namespace qh;

// How long run() lets an idle worker stop its MCP servers itself before it kills them.
constexpr std::chrono::milliseconds MCP_STOP_GRACE{500};

// Starts the worker: it ends by itself once the command channel closes or the session has ended.
core::Result<std::thread> start_worker(agent::EventSender events, agent::DoneSender done, agent::CommandReceiver commands,
                                std::shared_ptr<core::ChildGroup> servers,
                                std::shared_ptr<const std::atomic<bool>> session_ended) {
  agent::WorkerOptions options;
  options.servers = std::move(servers);
  // A terminating signal stops the commands' list at once, before the loop has even returned; a
  // later run() opens that list again, but has set this session's flag by then.
  options.session_ended = [ended = std::move(session_ended)] {
    return ended->load() || core::running_commands().stopped();
  };
  try {
    return std::thread(agent::agent_worker, std::move(events), std::move(done), std::move(commands),
                       std::move(options));
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
}

// The longest wait, before the process ends by a signal or run() returns, for the worker to end by
// itself and stop its MCP servers (it ends once idle, and a turn in flight gives up its request
// within about a second; a command or server that holds it longer is not waited out). The host
// may exit as soon as run() returns, and its exit clean-up of the TLS library must not pull the
// ground from under a worker still inside the client.
constexpr std::chrono::seconds WORKER_END_WAIT{2};

// The worker's thread: joined once it has ended, else left running detached, as before the wait.
struct WorkerThread {
  std::thread thread;
  ~WorkerThread() {
    if (thread.joinable()) thread.detach();
  }
};

// Closes the command channel and waits, at most `limit`, until the worker has ended: its done
// sender goes with it, after everything it owned. True when it has.
bool wait_for_worker(tui::App& app, std::chrono::steady_clock::duration limit) {
  app.command_tx.reset();
  if (!app.done_rx) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!app.done_rx->senders_gone()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    (void)app.done_rx->recv_for(left);
  }
  return true;
}

// Runs one session on the terminal; the text of the RuntimeError to raise, if any. A terminating
// signal ends the process instead of returning.
std::optional<std::string> run_session() {
  config::keep_key_memory_private();
  // Out of the environment before anything is started that could inherit it or read it there.
  (void)config::api_key();

  auto opened = tui::term::Terminal::open();
  if (!opened) return "Failed to enable raw mode: " + opened.error();
  std::unique_ptr<tui::term::Terminal> terminal = std::move(opened.value());

  if (auto entered = terminal->enter_screen(); !entered) {
    terminal->finish_leaving();
    return "Failed to enter alternate screen: " + entered.error();
  }
  auto size = terminal->size();
  if (!size) {
    terminal->finish_leaving();
    return "Failed to create terminal: " + size.error();
  }
  auto surface = std::make_unique<tui::term::Surface>(*terminal, *size);

  auto [command_tx, command_rx] = core::make_channel<std::string>();
  auto [event_tx, event_rx] = core::make_channel<agent::AgentEvent>();
  auto [done_tx, done_rx] = core::make_channel<agent::DoneSignal>();
  auto app = std::make_unique<tui::App>(std::move(command_tx), std::move(event_rx), std::move(done_rx));

  auto servers = std::make_shared<core::ChildGroup>();
  // Set once this session ends, however it ends: its worker then acts no more, even in a later run().
  auto session_ended = std::make_shared<std::atomic<bool>>(false);
  core::running_commands().reopen();  // a previous run() closed it
  core::running_servers().reopen();
  auto started = start_worker(std::move(event_tx), std::move(done_tx), std::move(command_rx), servers, session_ended);
  if (!started) {
    terminal->finish_leaving();
    return "Failed to start agent worker: " + started.error();
  }
  WorkerThread worker{std::move(started).value()};

  std::optional<std::string> loop_error;
  try {
    if (auto looped = tui::run_app(*surface, *terminal, *app); !looped) loop_error = looped.error();
  } catch (const std::exception& e) {
    loop_error = std::string("Interface error: ") + e.what();
  } catch (...) {
    loop_error = "Interface error: unknown exception";
  }
  // A signal from now on waits for the save instead of cutting it short.
  terminal->begin_leaving();
  // Before the commands are stopped: the worker, left waiting on one, must find its turn over when
  // it returns, and send no further request.
  session_ended->store(true);
  // The commands and git runs still running are asked to end now, with all they started; the
  // worker, which may be left running, can start no more.
  core::running_commands().stop_all();

  // Nothing here writes to the terminal, so one that is gone (hung up) cannot stop the save.
  std::optional<std::string> save_error;
  try {
    if (auto saved = tui::save_chat_session(*app); !saved) save_error = saved.error();
  } catch (const std::exception& e) {
    save_error = e.what();
  }

  terminal->restore();
  // Written on the normal screen, where it stays visible after the interface is gone.
  if (save_error) terminal->write_error_line("Warning: failed to save session: " + *save_error + "\n");
  // What has not ended by the grace is killed, so that nothing outlives the process.
  core::running_commands().kill_left_after(core::STOP_GRACE);

  // The command channel closes: the worker ends once idle, stopping its MCP servers, and a turn in
  // flight ends at its next step. After a quit as after a signal.
  const auto waited_from = std::chrono::steady_clock::now();
  bool worker_ended = wait_for_worker(*app, MCP_STOP_GRACE);
  // A worker still busy, or blocked on a server that does not answer, must not leave it running.
  servers->stop_all(MCP_STOP_GRACE);
  if (!worker_ended)
    worker_ended = wait_for_worker(*app, WORKER_END_WAIT - (std::chrono::steady_clock::now() - waited_from));
  if (worker_ended) worker.thread.join();  // only the end of its thread is left
  app.reset();
  surface.reset();
  // Whoever sent a signal, before the quit or since, sees the process end by the first one, as
  // without the handler.
  terminal->finish_leaving();
  return loop_error;
}

PyObject* run(PyObject*, PyObject*) {
  std::optional<std::string> error;
  try {
    error = run_session();
  } catch (const std::exception& e) {
    error = std::string("Interface error: ") + e.what();
  }
  if (error) {
    PyErr_SetString(PyExc_RuntimeError, error->c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(QH_VERSION); }

PyMethodDef kRun = {"run", run, METH_NOARGS, "run()\n--\n\n"};
PyMethodDef kVersion = {"version", version, METH_NOARGS, "version()\n--\n\n"};

// m_size 0 (not -1): Python then calls PyInit_quillharbour on every import instead of copying a
// cached module, so the one module is handed back, and another interpreter is refused.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "quillharbour", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module and the interpreter that created it; both live as long as the process.
PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* name = PyUnicode_FromString("quillharbour");
  if (!name) return -1;
  PyObject* fn = PyCFunction_NewEx(def, nullptr, name);
  Py_DECREF(name);
  if (!fn) return -1;
  int rc = PyModule_AddObject(module, def->ml_name, fn);
  if (rc < 0) Py_DECREF(fn);
  return rc;
}

int init_module(PyObject* module) {
  if (add_function(module, &kRun) < 0) return -1;
  return add_function(module, &kVersion);
}

}  // namespace

PyMODINIT_FUNC PyInit_quillharbour() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (g_module) {
    if (interpreter != g_interpreter) {
      PyErr_SetString(PyExc_ImportError, "quillharbour can be imported in one interpreter per process only");
      return nullptr;
    }
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&kModule);
  if (!module) return nullptr;
  if (init_module(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  g_interpreter = interpreter;
  Py_INCREF(g_module);  // the process keeps one reference
  return module;
}
