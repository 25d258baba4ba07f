/*
 * Checks the command-line parser from a list of words to the filled-in options, or to the exact
 * text of its usage error. A helper supplies a manifest and a folder, so most cases state only the
 * words they are about, and cases that need one of the two absent or empty spell out the whole
 * line. Errors are compared as full strings, so rewording a message in the parser fails here. The
 * separate scan for JSON is tested on lines of its own.
 */
#include "qvsync/Options.h"

#include "qvsync/Cli.h"

#include <gtest/gtest.h>

namespace {

using qvsync::Options;
using qvsync::ParseOptions;
using qvsync::Prefer;

// The caller's words follow the two options, so Line({}) is a command line that lacks nothing but
// its command.
std::vector<std::string> Line(std::initializer_list<const char*> words)
{
    std::vector<std::string> argv = {"--manifest", "https://example.org/m.xml", "--dir", "/srv/files"};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

TEST(QvsyncOptions, WhatTheCommandLineSets)
{
    // Options stand both before the command and after its keys, so this also pins that their order
    // is free: "whole" and "5" must be taken as values, not as further keys.
    const Options o = ParseOptions(Line({"-v", "--json", "update", "a", "b", "--prefer", "whole", "--timeout", "5",
                                         "--retries", "0", "--dry-run", "--create-dir", "--no-progress"}));
    EXPECT_EQ(o.command, "update");
    EXPECT_EQ(o.keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o.manifest, "https://example.org/m.xml");
    EXPECT_EQ(o.dir, "/srv/files");
    EXPECT_TRUE(o.verbose && o.json && o.dryRun && o.createDir);
    EXPECT_FALSE(o.quiet);
    EXPECT_EQ(o.prefer, Prefer::Whole);
    EXPECT_EQ(o.timeoutSeconds, 5);
    EXPECT_EQ(o.retries, 0);
    // False means that --no-progress was given; the unset value in the defaults below leaves the
    // choice to the caller.
    EXPECT_EQ(o.progress, false);

    const Options defaults = ParseOptions(Line({"status"}));
    EXPECT_EQ(defaults.prefer, Prefer::Auto);
    EXPECT_EQ(defaults.retries, 3);
    EXPECT_FALSE(defaults.timeoutSeconds.has_value());
    EXPECT_FALSE(defaults.progress.has_value());
    // Help is accepted alone, although the command, manifest and folder are all absent.
    EXPECT_TRUE(ParseOptions({"-h"}).help);
    EXPECT_FALSE(defaults.requireSignedManifest);
    EXPECT_FALSE(defaults.manifestTrust);

    const Options strict = ParseOptions(Line({"--require-signed-manifest", "--manifest-trust", "/", "list"}));
    EXPECT_TRUE(strict.requireSignedManifest);
    EXPECT_EQ(strict.manifestTrust, "/");
    // Needs neither a manifest nor a folder.
    EXPECT_EQ(ParseOptions({"--json", "reset-freshness"}).command, "reset-freshness");
}

TEST(QvsyncOptions, UsageErrors)
{
    // An empty --dir must be reported as an empty value, not as a missing folder, and the -1 after
    // --retries as a value out of range, not as an unknown option.
    const struct {
        std::vector<std::string> argv;
        const char* error;
    } cases[] = {
        {Line({}), "no command given"},
        {Line({"frobnicate"}), "unknown command 'frobnicate'"},
        {{"--dir", "/d", "status"}, "option '--manifest' is required"},
        {{"--manifest", "m.xml", "status"}, "give the folder of the local copies with --dir, or a configuration file with --config"},
        {{"--manifest", "m.xml", "--dir", "", "status"}, "--dir needs a non-empty value"},
        {Line({"--config", "c.xml", "status"}), "give --dir or --config, not both"},
        {Line({"--file", "", "status", "a"}), "--file needs a non-empty value"},
        {Line({"--file", "x.qvc", "status"}), "--file goes with exactly one KEY"},
        {Line({"apply"}), "expected 'apply KEY'"},
        {Line({"-q", "-v", "status"}), "give -q or -v, not both"},
        {Line({"-x", "status"}), "unknown option '-x'"},
        {Line({"--dry-run", "status"}), "--dry-run goes with 'update' only"},
        {Line({"--create-dir", "apply", "a"}), "--create-dir goes with 'update' only"},
        {Line({"--prefer", "fast", "update"}), "--prefer takes deltas, whole or auto, not 'fast'"},
        {Line({"--timeout", "0", "update"}), "--timeout takes a whole number from 1 to 604800, not '0'"},
        {Line({"--timeout", "1.5", "update"}), "--timeout takes a whole number from 1 to 604800, not '1.5'"},
        {Line({"--retries", "-1", "update"}), "--retries takes a whole number from 0 to 100, not '-1'"},
        {Line({"--trust", "/no/such/roots.pem", "status"}), "--trust names '/no/such/roots.pem', which does not exist"},
        {Line({"--progress", "--no-progress", "status"}), "give --progress or --no-progress, not both"},
        {Line({"--manifest-trust", "/no/such/roots.pem", "status"}),
         "--manifest-trust names '/no/such/roots.pem', which does not exist"},
        {Line({"reset-freshness"}), "reset-freshness forgets what was accepted from every address: it takes no KEY and no --manifest"},
        {{"reset-freshness", "app"}, "reset-freshness forgets what was accepted from every address: it takes no KEY and no --manifest"},
    };
    for (const auto& c : cases) {
        try {
            ParseOptions(c.argv);
            // Reached only when the parser accepted the line; the failure is recorded and the loop
            // goes on to the next case.
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const qvtool::UsageError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_NO_THROW(ParseOptions(Line({"--trust", "system", "status"})));
}

TEST(QvsyncOptions, JsonIsSeenInACommandLineThatDoesNotParse)
{
    // An empty --dir is a usage error, yet --json still counts. After "--" the same word is no
    // longer an option.
    EXPECT_TRUE(qvsync::AsksForJson({"--dir", "", "--json", "status"}));
    EXPECT_FALSE(qvsync::AsksForJson({"status", "--", "--json"}));
}

} // namespace
