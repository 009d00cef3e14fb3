/*
 * Builds the support-login module: the constructor stores the five collaborator pointers without
 * owning them and hands `this` to OpenSupportSession, which reads them back on each call, and New
 * wraps the result in a unique_ptr.
 */
#include "modules/supportaccess/module.h"

namespace vekplane::modules::supportaccess {

Module::Module(app::App* app, setting::Settings* settings, event::Module* events,
               const SignatureVerifier* verifier, const InstallationIdentity* identity)
    : App(app), Settings(settings), Events(events), Verifier(verifier), Identity(identity),
      OpenSupportSession(this) {}

std::unique_ptr<Module> New(app::App* app, setting::Settings* settings, event::Module* events,
                            const SignatureVerifier* verifier,
                            const InstallationIdentity* identity) {
  return std::make_unique<Module>(app, settings, events, verifier, identity);
}

}  // namespace vekplane::modules::supportaccess
