// The walk's texts in English and French, and the choices made before it
// starts (language, hint file target).
#include <array>
#include <utility>

#include "common/text.hpp"
#include "host/command_hint.hpp"
#include "host/settings.hpp"
#include "host/setup/setup_cli.hpp"

namespace quillmere::host::setup::setup_cli {

namespace {

// Looks up the wording shown to the user and settles two choices the other steps depend on. Each
// text is stored once per language in a constant table, and text() finds it by key and passes it
// through commands_named. resolve_locale picks the language from the argument or the saved
// settings, with English as the fallback. default_hint_path names the hint file, for the question
// the walk asks and for the step that writes it alike. The table is read only and nothing else is
// kept between calls.
struct Row {
  // Should occur in one row only, as the lookup stops at the first match.
  Text key;
  // Also the text used in JSON step objects, which are written in English whatever the chosen
  // language. The view points at a literal, so it stays valid for the whole run.
  std::string_view en;
  // Chosen only for Lang::Fr; every other value takes the English column.
  std::string_view fr;
};

// One row per key, in the order key, English, French. A new Text value needs a row here, since
// nothing checks at compile time that the table covers them all. The sentences for
// NoStagedArtifacts and StagedArtifactsHint also stand as literals in catalog_step, so a change to
// the English has to be made in both places. Neighbouring literals are joined without a space, so
// each piece must bring its own.
constexpr Row kTexts[] = {
    {Text::Title, "Quillmere setup", "Configuration de Quillmere"},
    {Text::AbortWord, "Abort", "Annuler"},
    {Text::NoNetworkYet, "No network call is made before you choose.",
     "Aucun appel réseau n'est fait avant votre choix."},
    {Text::OfflineSupported, "Offline is a fully supported path, not a fallback.",
     "Le mode hors ligne est une voie pleinement supportée, pas un repli."},
    {Text::SelectionHeading, "Select plugins and skills", "Sélection des plugiciels et compétences"},
    {Text::AlreadyInstalled, "already installed", "déjà installé"},
    {Text::RecalledNeverOffered, "Recalled versions are never offered.",
     "Les versions rappelées ne sont jamais proposées."},
    {Text::NoStagedArtifacts, "No staged artifacts were found in the offline directory.",
     "Aucun artefact préparé n'a été trouvé dans le répertoire hors ligne."},
    {Text::StagedArtifactsHint, "Use the signed installer, or transport a signed artifact set here.",
     "Utilisez l'installateur signé, ou transportez ici un jeu d'artefacts signés."},
    {Text::InstallHeading, "Install", "Installation"},
    {Text::Installing, "Installing…", "Installation en cours…"},
    {Text::InstalledWord, "installed", "installé"},
    {Text::FailedWord, "failed", "échoué"},
    {Text::RetryHint, "Verified items stayed installed; re-run to retry the rest.",
     "Les éléments vérifiés restent installés; relancez pour réessayer le reste."},
    {Text::VendorHeading, "Vendor configuration", "Configuration des fournisseurs"},
    {Text::ConfigureNow, "Configure this plugin's credentials now?",
     "Configurer les identifiants de ce plugiciel maintenant?"},
    {Text::ConfigureSkipped, "Skipped — run `quillmere doctor` later to see what needs configuring.",
     "Passé — lancez `quillmere doctor` plus tard pour voir ce qu'il reste à configurer."},
    {Text::ApprovalHeading, "Approval", "Approbation"},
    {Text::ApprovalGated, "WRITE and INTENSE actions are gated and require your confirmation by default.",
     "Les actions ÉCRITURE et INTENSIVE sont bloquées par défaut et requièrent votre confirmation."},
    {Text::ApprovalRead, "READ actions never require confirmation.",
     "Les actions LECTURE ne requièrent jamais de confirmation."},
    {Text::ApprovalActive, "Active policy and provider:", "Politique et fournisseur actifs :"},
    {Text::ApprovalConfigureNow, "Configure approval now (opens the audited `approval configure` step)?",
     "Configurer l'approbation maintenant (lance l'étape auditée « approval configure »)?"},
    {Text::ApprovalDeclined, "Declining leaves everything gated — nothing is changed.",
     "Refuser laisse tout bloqué — rien n'est changé."},
    {Text::ApprovalNoSideEffect, "This wizard never writes an approval policy as a side effect.",
     "Cet assistant n'écrit jamais de politique d'approbation en effet de bord."},
    {Text::HintsHeading, "Client integration hints", "Indices d'intégration client"},
    {Text::HintsExplain, "A short hint file can teach your MCP client what Quillmere can do.",
     "Un court fichier d'indices peut enseigner à votre client MCP ce que Quillmere peut faire."},
    {Text::HintsTarget, "This would write to:", "Ceci écrirait dans :"},
    {Text::HintsWriteNow, "Write this file?", "Écrire ce fichier?"},
    {Text::HintsDeclined, "No file is written unless you say yes.",
     "Aucun fichier n'est écrit sans votre accord explicite."},
    {Text::HintsWritten, "File written.", "Fichier écrit."},
    {Text::ConnectHeading, "Register with an MCP client", "Inscription auprès d'un client MCP"},
    {Text::DetectedClients, "Detected clients:", "Clients détectés :"},
    {Text::RegisterNow, "Register Quillmere with this client?", "Inscrire Quillmere auprès de ce client?"},
    {Text::Registered, "Registered.", "Inscrit."},
    {Text::SummaryHeading, "Summary", "Sommaire"},
    {Text::SummaryInstalled, "Installed:", "Installé :"},
    {Text::SummaryRegistered, "Registered:", "Inscrit :"},
    {Text::SummarySkipped, "Skipped:", "Passé :"},
    {Text::DoctorPointer, "Run `quillmere doctor` any time for a full health check.",
     "Lancez `quillmere doctor` en tout temps pour un bilan de santé complet."},
    {Text::ModeQuestion, "How does this machine reach the plugin registry?",
     "Comment cette machine joint-elle le registre des plugiciels?"},
    {Text::OnlineLabel, "Online — install from the registry over the network",
     "En ligne — installer depuis le registre par le réseau"},
    {Text::OfflineLabel, "Offline — install from a signed artifact set staged on this machine",
     "Hors ligne — installer depuis un jeu d'artefacts signés préparé sur cette machine"},
    {Text::CandidateLeadIn, "Install", "Installer"},
    {Text::ProfileWord, "profile", "profil"},
    {Text::NoProfileYet,
     "No agent profile is selected, so no plugin credentials are listed: make one with `quillmere profile create <id> "
     "--plugins <plugin>`, then see what it needs with `quillmere plugin config list --profile <id>`.",
     "Aucun profil d'agent n'est choisi, donc aucun identifiant de plugiciel n'est listé : créez-en un avec "
     "`quillmere profile create <id> --plugins <plugin>`, puis voyez ce qu'il lui faut avec `quillmere plugin config "
     "list --profile <id>`."},
    {Text::StepFailed, "Setup did not finish step", "La configuration n'a pas terminé l'étape"},
    {Text::NextCatalog,
     "Check the registry with `quillmere catalog`, or install offline with `quillmere setup --offline --artifacts "
     "<dir>`.",
     "Vérifiez le registre avec `quillmere catalog`, ou installez hors ligne avec `quillmere setup --offline "
     "--artifacts <dir>`."},
    {Text::NextPosture, "See the plugins' configuration with `quillmere plugin config list --profile <id>`.",
     "Voyez la configuration des plugiciels avec `quillmere plugin config list --profile <id>`."},
    {Text::NextApproval,
     "Write a policy with `quillmere approval edit --mode strict` (or `write_and_intense`, `intense_only`), then run "
     "`quillmere approval configure`.",
     "Écrivez une politique avec `quillmere approval edit --mode strict` (ou `write_and_intense`, `intense_only`), "
     "puis lancez `quillmere approval configure`."},
    {Text::NextHints, "Fix the file named above, then run `quillmere setup` again.",
     "Corrigez le fichier nommé plus haut, puis relancez `quillmere setup`."},
    {Text::NextConnect, "Register the client with `quillmere connect <client> --profile <id> --yes`.",
     "Inscrivez le client avec `quillmere connect <client> --profile <id> --yes`."},
};

}  // namespace

// Returns a string of its own, so callers may append to it or keep it after the call.
std::string text(Lang lang, Text key) {
  // A plain scan is enough for a table of this size, and rows may stand in any order.
  for (const auto& row : kTexts)
    if (row.key == key) return commands_named(lang == Lang::Fr ? row.fr : row.en);
  // A key without a row gives an empty string and no error; the walk would then print a blank line
  // or a label with nothing in it.
  return {};
}

// The argument wins over the saved setting. The comparison ignores case but takes the whole word:
// "FR" gives French, while "fr-CA" gives English.
Lang resolve_locale(const SetupArgs& args, const fs::path& config_dir) {
  std::optional<std::string> chosen = args.lang;
  // Settings are read only when no language was given, so an explicit choice does not depend on
  // that file being readable.
  if (!chosen) {
    // Settings that fail to load leave the choice empty, which ends in English instead of an
    // error.
    if (auto s = settings::load_settings(config_dir)) chosen = s->locale;
  }
  // The empty check has to come first, because the value is read right after it.
  return chosen && common::ascii_lower(*chosen) == "fr" ? Lang::Fr : Lang::En;
}

// The walk and quick_start_step both call this with the same option. They have to get the same
// path, because the step compares the path agreed to with the one it works out itself.
fs::path default_hint_path(const std::optional<fs::path>& hints_path) {
  // A given path is returned as it stands: it is not made absolute, and whether it exists is not
  // checked.
  if (hints_path) return *hints_path;
  // With the error_code form, a working directory that has been removed does not throw.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Falls back to the bare file name, which is then relative to whatever directory the process has
  // when the file is opened.
  if (ec || cwd.empty()) return "CLAUDE.md";
  return cwd / "CLAUDE.md";
}

}  // namespace quillmere::host::setup::setup_cli
