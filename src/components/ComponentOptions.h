// What an entry of "loadComponents" may add to id, program and arguments:
// its environment and folder, whether the batch waits for it to say it is
// ready, and whether it is started again after it ends. An entry without
// these keys gets the defaults, which change nothing.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace lpcserver {

struct RestartPolicy {
    enum Kind { kNever, kOnFailure, kAlways };
    Kind kind = kNever;
    int max_restarts = 5;
    int within_seconds = 60;
    int delay_ms = 100;
    int max_delay_ms = 5000;

    // The wait before restart number `attempt` (1, 2, ...): delay_ms,
    // doubled for each attempt after the first, at most max_delay_ms. With
    // delay_ms 0 only the first is 0; the doubling then starts from 1 ms.
    int DelayBefore(int attempt) const;
};

struct ComponentOptions {
    // In order: a value sets the variable, none removes it.
    QList<QPair<QString, std::optional<QString>>> environment;
    QString working_directory;  // empty: the host's
    bool wait_for_ready = false;  // "waitFor":"ready"
    RestartPolicy restart;

    bool HasEnvironment() const { return !environment.isEmpty(); }
    // The host's environment with this entry's changes.
    QProcessEnvironment Environment() const;
};

// Reads the optional keys of one entry. False, with a sentence in *error,
// for a key present with a value it can't take.
bool ReadComponentOptions(const QJsonObject& entry, ComponentOptions* options, QString* error);

}  // namespace lpcserver
