/*
 * Builds the HTML pages of the browser sign-in, one per step, each a body of markup placed in a
 * common shell. render_authorize_page picks the step from the variant, and the step's body
 * function writes a form that posts to /oauth/authorize with a hidden phase field telling the
 * steps apart. The authorization request travels along as hidden fields, so the next post receives
 * it again. Request values are escaped where they enter the page, while fixed markup goes in as it
 * is. The sign-in and enrolment bodies also carry a script that talks JSON to the passkey routes.
 */
#include "host/local_oauth/page.hpp"

#include "common/text.hpp"
#include "host/http_transport/playground.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/clients.hpp"
#include "host/local_oauth/totp.hpp"
#include "host/secrets/secrets_broker.hpp"

namespace quillmere::host::local_oauth {

namespace {

// [hidden] needs its !important because .row sets display itself, which would otherwise beat the
// hidden attribute the sign-in script toggles. p.err:empty hides the error paragraphs until a
// script writes text into them. The data-open values must match what enroll_body and kEnrollScript
// write, since they decide which enrolment panel shows its body.
constexpr std::string_view kStyle = R"CSS(
:root{--bg:#060b18;--surface:rgba(12, 18, 32, 0.92);--surface-2:rgba(16, 24, 40, 0.96);--border:rgba(140,160,200,0.18);
--text:#eaf1ff;--muted:#9fb0c8;--accent:#3d7bf6;--accent-2:#5b8cff;--danger:#ff6b6b;--radius:22px;
--font:"Hanken Grotesk",system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;
--font-mark:"Space Grotesk",var(--font);--mono:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
*{box-sizing:border-box}[hidden]{display:none!important}
html,body{margin:0;min-height:100%;background:var(--bg);color:var(--text);font-family:var(--font)}
body{display:flex;align-items:center;justify-content:center;min-height:100vh;padding:24px}
.card{width:100%;max-width:420px;background:var(--surface);border:1px solid var(--border);border-radius:var(--radius);padding:28px}
.brand{margin-bottom:18px}.brand-row{display:flex;align-items:center;gap:10px}
.mark{display:flex;align-items:center;justify-content:center;width:44px;height:36px}
.wordmark{margin:0;font-family:var(--font-mark);font-weight:600;font-size:18px;letter-spacing:.02em}
.brand-titles h1{margin:16px 0 4px;font-size:22px}.sub{margin:0;color:var(--muted);font-size:14px}
.client{font-family:var(--mono);color:var(--accent-2)}
label{display:block;margin:14px 0 6px;font-size:13px;color:var(--muted)}
input[type=email],input[type=password],input[type=text],input:not([type]){width:100%;height:44px;padding:0 14px;border-radius:12px;
border:1px solid var(--border);background:var(--surface-2);color:var(--text);font-size:15px}
input[readonly]{opacity:.7}
.row{display:flex;gap:10px;margin-top:18px}
.btn{flex:1;height:44px;border-radius:999px;border:1px solid var(--border);font-size:15px;font-weight:600;cursor:pointer}
.btn.primary{background:#ffffff;color:#060b18;border-color:#ffffff}.btn.ghost{background:transparent;color:var(--text)}
.btn:disabled{opacity:.5;cursor:not-allowed}
.err{margin:12px 0;padding:10px 12px;border-radius:12px;background:rgba(255,107,107,0.12);border:1px solid var(--danger);color:var(--danger);font-size:14px}
p.err:empty{display:none}
.consent{margin:12px 0;padding:12px 14px;border-radius:14px;background:var(--surface-2);border:1px solid var(--border)}
.consent-title{margin:0 0 8px;font-weight:600;font-size:14px}.consent-row{display:flex;gap:8px;font-size:13px;margin:4px 0}
.consent-k{color:var(--muted);min-width:96px}.consent-v{font-family:var(--mono);word-break:break-all}
.consent-warn{margin:8px 0 0;color:#ffb347;font-size:13px}
.hint{margin:14px 0 0;color:var(--muted);font-size:13px}
.secret{font-family:var(--mono);word-break:break-all;padding:8px 10px;border-radius:10px;background:var(--surface-2);border:1px solid var(--border)}
.qr{display:flex;justify-content:center;align-items:center;background:#ffffff;border-radius:14px;padding:10px;margin:12px auto;width:fit-content}
.qr svg{width:168px;height:168px;display:block}.factor2-body .qr svg{width:148px;height:148px}
.step{margin:0 0 8px;text-transform:uppercase;letter-spacing:.08em;font-size:12px;color:var(--accent)}
.factor2{display:flex;flex-direction:column;gap:10px;margin-top:12px}
.factor2-col{border:1px solid var(--border);border-radius:16px;background:var(--surface-2)}
.factor2-head{width:100%;display:flex;justify-content:space-between;align-items:center;padding:12px 14px;background:transparent;border:0;color:var(--text);font-size:14px;font-weight:600;cursor:pointer}
.factor2-chevron{transition:transform .15s}.factor2-col[data-open="true"] .factor2-chevron{transform:rotate(180deg)}
.factor2-col[data-open="false"] .factor2-body{display:none}.factor2-body{padding:0 14px 14px}
)CSS";

// Helpers shared by both scripts: base64url, JSON posts carrying the page's
// own query string, and following a passkey answer. A page reached by posting
// a form (the first-login steps) has no query string of its own: its hidden
// authorization fields stand in for it, or the finish could not name the
// client and its redirect.
constexpr std::string_view kScriptHelpers = R"JS(
function qmB64uToBytes(s){s=String(s).replace(/-/g,'+').replace(/_/g,'/');while(s.length%4)s+='=';
const bin=atob(s);const out=new Uint8Array(bin.length);for(let i=0;i<bin.length;i++)out[i]=bin.charCodeAt(i);return out;}
function qmBytesToB64u(buf){const b=new Uint8Array(buf);let s='';for(let i=0;i<b.length;i++)s+=String.fromCharCode(b[i]);
return btoa(s).replace(/\+/g,'-').replace(/\//g,'_').replace(/=+$/,'');}
function qmQuery(){if(window.location.search)return window.location.search;
const q=new URLSearchParams();const f=document.querySelector('form');
if(f)['response_type','client_id','redirect_uri','state','scope','code_challenge','code_challenge_method','resource','audience'].forEach(function(n){
const el=f.querySelector('input[type=hidden][name="'+n+'"]');if(el)q.append(n,el.value);});
const t=q.toString();return t?'?'+t:'';}
async function qmPost(path,body,fallback){
const r=await fetch(path+qmQuery(),{method:'POST',headers:{'content-type':'application/json'},body:JSON.stringify(body),credentials:'same-origin'});
let data=null;try{data=await r.json();}catch(e){}
if(!r.ok)throw new Error((data&&typeof data.error==='string'&&data.error)||fallback);return data||{};}
function qmPublicKey(ans){const o=(ans&&ans.options)?ans.options:ans;return (o&&o.publicKey)?o.publicKey:o;}
function qmFollow(ans,unexpected){
if(ans&&typeof ans.redirect==='string'){window.location.assign(ans.redirect);return;}
if(ans&&typeof ans.html==='string'){document.open();document.write(ans.html);document.close();return;}
throw new Error(unexpected);}
function qmPasskeysSupported(){return !!(window.PublicKeyCredential&&navigator.credentials&&navigator.credentials.get&&navigator.credentials.create);}
)JS";

// Runs the sign-in in two stages. lookup posts the email, then apply locks it and unhides only the
// blocks the account can use. A passkey wins: with has_passkey, has_password and has_totp all
// true, the password and code blocks stay hidden. The required flags follow visibility, since a
// hidden required field would stop the browser from submitting the form. Until methods is set, a
// submit only triggers the lookup. The passkey path turns the base64url challenge and credential
// ids into bytes for the browser, and sends the result back with the ceremony_id from the start
// answer.
constexpr std::string_view kSignInScript = R"JS(
(function(){
const form=document.getElementById('form-login');
const email=document.getElementById('username');
const hint=document.getElementById('login-hint');
const methodsErr=document.getElementById('methods-err');
const passkeyErr=document.getElementById('passkey-err');
const identify=document.getElementById('step-identify');
const factors=document.getElementById('step-factors');
const pwBlock=document.getElementById('password-block');
const pw=document.getElementById('password');
const codeBlock=document.getElementById('totp-block');
const code=document.getElementById('totp');
const submitRow=document.getElementById('submit-row');
const passkeyRow=document.getElementById('passkey-row');
const btnPasskey=document.getElementById('btn-passkey');
let methods=null;
function hidden(name){const el=form.querySelector('input[type=hidden][name="'+name+'"]');return el?el.value:'';}
function cancel(){
  const uri=QM_REDIRECT_CHECKED?hidden('redirect_uri'):'';
  const state=hidden('state');
  if(!uri){if(window.history.length>1)window.history.back();return;}
  let target;
  try{const u=new URL(uri);u.searchParams.set('error','access_denied');if(state)u.searchParams.set('state',state);target=u.toString();}
  catch(e){target=uri+(uri.indexOf('?')>=0?'&':'?')+'error=access_denied'+(state?'&state='+encodeURIComponent(state):'');}
  window.location.assign(target);
}
document.querySelectorAll('[data-oauth-cancel]').forEach(function(b){b.addEventListener('click',function(e){e.preventDefault();cancel();});});
function apply(m){
  if(!m||!m.found){methodsErr.textContent='No Quillmere account for this email. Ask your admin to create the identity and set a sign-in password.';
    hint.textContent='Enter the work email your admin enrolled for local OAuth.';return;}
  const passkey=!!m.has_passkey;const password=!!m.has_password&&!passkey;const withCode=!!m.has_totp&&password;
  if(!password&&!passkey){methodsErr.textContent='This account has no sign-in method yet. Ask your admin to set a password (Local OAuth) for this person.';
    hint.textContent='Local OAuth password or passkey required before MCP clients can connect.';return;}
  methods={passkey:passkey,password:password,code:withCode};
  methodsErr.textContent='';
  identify.hidden=true;factors.hidden=false;email.readOnly=true;
  passkeyRow.hidden=!passkey;pwBlock.hidden=!password;submitRow.hidden=!password;codeBlock.hidden=!withCode;
  pw.required=password;if(!password)pw.value='';
  code.required=withCode;if(!withCode)code.value='';
  if(passkey)hint.textContent='This account uses a passkey only. Touch the sensor or security key when prompted.';
  else if(withCode)hint.textContent='Enter your password and authenticator code.';
  else if(m.must_change_password)hint.textContent='Temporary password: you will set a permanent one next.';
  else if(m.setup_required)hint.textContent='First sign-in: password only, then set up 2FA.';
  else if(password)hint.textContent='Enter your password to continue.';
  else hint.textContent='Choose a sign-in method for this account.';
  if(password)pw.focus();
}
async function lookup(){
  const name=email.value.trim();
  if(!name){methodsErr.textContent='Enter your email first.';return;}
  methodsErr.textContent='';
  try{
    const r=await fetch('/oauth/login-methods',{method:'POST',headers:{'content-type':'application/json'},body:JSON.stringify({username:name}),credentials:'same-origin'});
    let data=null;try{data=await r.json();}catch(e){}
    if(!r.ok)throw new Error((data&&typeof data.error==='string'&&data.error)||'Could not look up sign-in methods');
    apply(data);
  }catch(e){methodsErr.textContent=(e&&e.message)||String(e);}
}
document.getElementById('btn-continue-email').addEventListener('click',function(e){e.preventDefault();lookup();});
email.addEventListener('keydown',function(e){if(e.key==='Enter'&&!methods){e.preventDefault();lookup();}});
form.addEventListener('submit',function(e){
  if(!methods){e.preventDefault();lookup();return;}
  if(methods.passkey){e.preventDefault();methodsErr.textContent='This account uses a passkey only. Use Sign in with passkey.';return;}
  if(pwBlock.hidden){e.preventDefault();methodsErr.textContent='Use passkey to sign in.';}
});
if(!qmPasskeysSupported()){btnPasskey.disabled=true;btnPasskey.title='Passkeys not supported in this browser';}
btnPasskey.addEventListener('click',async function(e){
  e.preventDefault();passkeyErr.textContent='';
  const name=email.value.trim();
  if(!name){passkeyErr.textContent='Enter your email first.';return;}
  try{
    const start=await qmPost('/oauth/passkey/login/start',{username:name},'Passkey start failed');
    const pk=Object.assign({},qmPublicKey(start));
    pk.challenge=qmB64uToBytes(pk.challenge);
    if(Array.isArray(pk.allowCredentials))pk.allowCredentials=pk.allowCredentials.map(function(c){return Object.assign({},c,{id:qmB64uToBytes(c.id)});});
    const cred=await navigator.credentials.get({publicKey:pk});
    if(!cred)throw new Error('Passkey cancelled');
    const r=cred.response;
    const fin=await qmPost('/oauth/passkey/login/finish',{ceremony_id:start.ceremony_id,credential:{id:cred.id,rawId:qmBytesToB64u(cred.rawId),type:cred.type,
      response:{clientDataJSON:qmBytesToB64u(r.clientDataJSON),authenticatorData:qmBytesToB64u(r.authenticatorData),
      signature:qmBytesToB64u(r.signature),userHandle:r.userHandle?qmBytesToB64u(r.userHandle):null}}},'Passkey verify failed');
    qmFollow(fin,'Unexpected passkey response');
  }catch(err){passkeyErr.textContent=(err&&err.message)||String(err);}
});
})();
)JS";

// A click sets data-open on both columns, so opening one panel closes the other, and clicking the
// open panel's header leaves it open. Enrolment is two posts around navigator.credentials.create:
// start returns the options and a ceremony_id, finish sends that id back with the new credential.
// The challenge, user id and excluded credential ids arrive as base64url text and must become
// bytes before the browser accepts them. A failure only fills the error paragraph, so the button
// can be pressed again.
constexpr std::string_view kEnrollScript = R"JS(
(function(){
document.querySelectorAll('[data-enroll-toggle]').forEach(function(btn){btn.addEventListener('click',function(e){
  e.preventDefault();const which=btn.getAttribute('data-enroll-toggle');
  document.querySelectorAll('.factor2-col').forEach(function(col){
    const open=col.getAttribute('data-col')===which;col.setAttribute('data-open',open?'true':'false');
    const head=col.querySelector('[data-enroll-toggle]');if(head)head.setAttribute('aria-expanded',open?'true':'false');});
});});
const btn=document.getElementById('btn-enroll-passkey');
const errEl=document.getElementById('passkey-enroll-err');
if(!qmPasskeysSupported()){btn.disabled=true;btn.title='Passkeys not supported in this browser';}
btn.addEventListener('click',async function(e){
  e.preventDefault();errEl.textContent='';
  try{
    const start=await qmPost('/oauth/passkey/register/start',{setup_token:QM_SETUP_TOKEN},'Passkey enroll start failed');
    const pk=Object.assign({},qmPublicKey(start));
    pk.challenge=qmB64uToBytes(pk.challenge);
    if(pk.user&&typeof pk.user.id==='string')pk.user=Object.assign({},pk.user,{id:qmB64uToBytes(pk.user.id)});
    if(Array.isArray(pk.excludeCredentials))pk.excludeCredentials=pk.excludeCredentials.map(function(c){return Object.assign({},c,{id:qmB64uToBytes(c.id)});});
    const cred=await navigator.credentials.create({publicKey:pk});
    if(!cred)throw new Error('Passkey cancelled');
    const fin=await qmPost('/oauth/passkey/register/finish',{setup_token:QM_SETUP_TOKEN_AGAIN,ceremony_id:start.ceremony_id,
      credential:{id:cred.id,rawId:qmBytesToB64u(cred.rawId),type:cred.type,
      response:{clientDataJSON:qmBytesToB64u(cred.response.clientDataJSON),attestationObject:qmBytesToB64u(cred.response.attestationObject)}}},'Passkey enroll failed');
    qmFollow(fin,'Unexpected enroll response');
  }catch(err){errEl.textContent=(err&&err.message)||String(err);}
});
})();
)JS";

// Keeps an absent parameter apart from one that is present but empty, a difference
// hidden_auth_fields relies on. The view points into the stored value, so it is valid only while
// params lives unchanged.
std::optional<std::string_view> param(const PageParams& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string_view(it->second);
}

// resource, audience and username count as absent when empty.
std::optional<std::string_view> nonempty_param(const PageParams& params, std::string_view name) {
  // Spaces count as content here: a value of two spaces is returned as it stands, and a caller
  // that minds has to trim it.
  auto v = param(params, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Decides whether the consent box and a client label are shown. The trimmed client id must equal
// one of the two constants exactly, case included; a missing id counts as a third-party client.
bool is_first_party(const PageParams& params) {
  auto id = param(params, "client_id");
  if (!id) return false;
  const std::string_view t = common::trim_unicode_ws(*id);
  return t == kMobileClientId || t == kDesktopClientId;
}

// Empty for a first-party client, which leaves the label in the shell blank. The fallback covers
// only a missing client_id: one that is present but empty gives an empty label. The text is raw,
// so it has to be escaped where it is inserted.
std::string client_label(const PageParams& params) {
  if (is_first_party(params)) return {};
  return std::string(param(params, "client_id").value_or("MCP client"));
}

// A JS string literal's content: the HTML-escaped text with backslashes and
// line breaks escaped too, so no value can end the literal or the script.
std::string script_string(std::string_view text) {
  // Escaping for HTML comes first, so a closing script tag in the text loses its angle brackets
  // and a quote becomes an entity before it can end the literal. Letters, digits, hyphens and
  // underscores come through unchanged.
  std::string out;
  for (char c : html_escape(text)) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the test for control
    // characters and give a bad index into kHex.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  // U+2028 and U+2029 end a line inside a script.
  for (std::string_view sep : {"\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    // Each separator is three UTF-8 bytes and becomes six ASCII characters. The search resumes at
    // the replacement, which cannot contain the separator, so the loop moves on and ends.
    for (std::size_t pos = out.find(sep); pos != std::string::npos; pos = out.find(sep, pos))
      out.replace(pos, sep.size(), sep == "\xe2\x80\xa8" ? "\\u2028" : "\\u2029");
  }
  return out;
}

// Only the value is escaped. The name goes in raw, so callers must pass fixed names, not request
// text.
void hidden_input(std::string& out, std::string_view name, std::string_view value) {
  out += "<input type=\"hidden\" name=\"";
  out += name;
  out += "\" value=\"";
  out += html_escape(value);
  out += "\"/>\n";
}

// Repeats the authorization request inside a form, so the next post still names the client,
// redirect and challenge. qmQuery in kScriptHelpers reads these inputs by name when the page has
// no query string, so a field added here must also join the list there to reach the passkey
// routes.
std::string hidden_auth_fields(const PageParams& params) {
  std::string out;
  // The request's own response type and PKCE method, never a default: a
  // request without them is refused as it came.
  if (auto v = param(params, "response_type")) hidden_input(out, "response_type", *v);
  // From here to the challenge, a missing value still gets an input: empty, or "openid" for the
  // scope.
  hidden_input(out, "client_id", param(params, "client_id").value_or(""));
  hidden_input(out, "redirect_uri", param(params, "redirect_uri").value_or(""));
  hidden_input(out, "state", param(params, "state").value_or(""));
  hidden_input(out, "scope", param(params, "scope").value_or("openid"));
  hidden_input(out, "code_challenge", param(params, "code_challenge").value_or(""));
  if (auto v = param(params, "code_challenge_method")) hidden_input(out, "code_challenge_method", *v);
  for (std::string_view name : {"resource", "audience"}) {
    if (auto v = nonempty_param(params, name)) {
      // A value of only spaces passes nonempty_param but is empty once trimmed, hence the second
      // test. Both names are forwarded when both are given; neither takes precedence here.
      const std::string_view trimmed = common::trim_unicode_ws(*v);
      if (!trimmed.empty()) hidden_input(out, name, trimmed);
    }
  }
  return out;
}

// No message gives no markup at all. An empty message still gives a visible box, because the style
// hides only empty p elements and this is a div.
std::string error_box(const std::optional<std::string>& message) {
  if (!message) return {};
  return "<div class=\"err\" role=\"alert\">" + html_escape(*message) + "</div>\n";
}

// Reduces the redirect URI to the part a person can recognise: first the scheme goes, then
// everything from the next slash. What is left of localhost:3000/callback is "localhost:3000",
// port included.
std::string returns_to(std::string_view redirect_uri) {
  std::string_view rest = redirect_uri;
  // Without "://" the text is kept from its start, so "app:/done" shows as "app:".
  if (auto pos = rest.find("://"); pos != std::string_view::npos) rest = rest.substr(pos + 3);
  rest = rest.substr(0, rest.find('/'));
  // Reached by an empty URI, and also by one with nothing between "://" and the next slash.
  if (rest.empty()) return "(missing redirect_uri)";
  return std::string(rest);
}

std::string consent_box(const PageParams& params) {
  std::string out = "<div class=\"consent\">\n<p class=\"consent-title\">Check before you sign in</p>\n";
  // Values can come from the request and are escaped here; the keys are literals and go in as they
  // are.
  const auto row = [&](std::string_view k, std::string_view v) {
    out += "<div class=\"consent-row\"><span class=\"consent-k\">";
    out += k;
    out += "</span><span class=\"consent-v\">";
    out += html_escape(v);
    out += "</span></div>\n";
  };
  row("Client", client_label(params));
  row("Returns to", returns_to(param(params, "redirect_uri").value_or("")));
  std::optional<std::string_view> resource = nonempty_param(params, "resource");
  // For display, audience only fills in for a missing or empty resource, and with neither the row
  // is left out. The form itself still forwards both.
  if (!resource) resource = nonempty_param(params, "audience");
  if (resource) row("MCP resource", *resource);
  out += "<p class=\"consent-warn\">If \"Returns to\" is not your MCP app (Claude, Grok, Cursor, localhost), cancel. "
         "Do not enter your password.</p>\n</div>\n";
  return out;
}

// Writes the form with everything after the email row hidden; kSignInScript reveals the rest once
// the lookup has answered. The element ids tie this markup to that script, which uses elements
// such as btn-passkey without a null check, so renaming one here alone would stop the script.
std::string sign_in_body(const PageParams& params, const SignInStep& step, bool redirect_checked) {
  std::string out;
  if (!is_first_party(params)) out += consent_box(params);
  out += error_box(step.message);
  out += "<form method=\"post\" action=\"/oauth/authorize\" autocomplete=\"username\" id=\"form-login\">\n";
  // The forms of all three steps post to the same path, so this field is what names the step.
  hidden_input(out, "phase", "login");
  out += hidden_auth_fields(params);
  out += "<label for=\"username\">Email</label>\n"
         "<input id=\"username\" name=\"username\" type=\"email\" required autocomplete=\"username\" "
         "autocapitalize=\"none\" spellcheck=\"false\" placeholder=\"";
  out += kLoginExample;
  out += "\"";
  // The value sits in a double-quoted attribute, which an unescaped quote in the username would
  // end early.
  if (auto name = nonempty_param(params, "username")) out += " value=\"" + html_escape(*name) + "\"";
  // Continue, Cancel and the passkey button have type "button", so they do not submit the form;
  // Sign in does, and the script's submit handler can still stop it. The script has to follow the
  // form, because it looks up its elements as soon as it runs.
  out += "/>\n"
         "<div class=\"row\" id=\"step-identify\">"
         "<button type=\"button\" class=\"btn primary\" id=\"btn-continue-email\">Continue</button>"
         "<button type=\"button\" class=\"btn ghost\" data-oauth-cancel>Cancel</button></div>\n"
         "<div id=\"step-factors\" hidden>\n"
         "<div id=\"password-block\" hidden><label for=\"password\">Password</label>"
         "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" "
         "minlength=\"10\"/></div>\n"
         "<div id=\"totp-block\" hidden><label for=\"totp\">Authenticator code</label>"
         "<input id=\"totp\" name=\"totp\" inputmode=\"numeric\" pattern=\"[0-9]{6}\" maxlength=\"6\" "
         "placeholder=\"6-digit code\" autocomplete=\"one-time-code\"/></div>\n"
         "<div class=\"row\" id=\"submit-row\" hidden>"
         "<button type=\"submit\" class=\"btn primary\">Sign in</button>"
         "<button type=\"button\" class=\"btn ghost\" data-oauth-cancel>Cancel</button></div>\n"
         "<div class=\"row\" id=\"passkey-row\" hidden>"
         "<button type=\"button\" class=\"btn primary\" id=\"btn-passkey\">Sign in with passkey</button>"
         "<button type=\"button\" class=\"btn ghost\" data-oauth-cancel>Cancel</button></div>\n"
         "</div>\n"
         "<p class=\"err\" id=\"passkey-err\" role=\"alert\"></p>\n"
         "<p class=\"err\" id=\"methods-err\" role=\"alert\"></p>\n"
         "</form>\n"
         "<p class=\"hint\" id=\"login-hint\">Enter your work email. Next step shows only the sign-in methods set up "
         "for your account.</p>\n<script>\n";
  out += kScriptHelpers;
  out += "const QM_REDIRECT_CHECKED=";
  // Written as a bare JavaScript boolean for cancel in kSignInScript. With true, Cancel goes to
  // redirect_uri with error=access_denied and the state added. With false that URI is not followed
  // and Cancel only steps back in the browser history, so an unchecked address is never navigated
  // to from there.
  out += redirect_checked ? "true" : "false";
  out += ";\n";
  out += kSignInScript;
  out += "</script>\n";
  return out;
}

// The form has no email field; it carries setup_token and the authorization fields instead. Both
// password entries are posted, as nothing on the page compares them. This body has no script, so
// the form works with scripting off.
std::string change_password_body(const PageParams& params, const ChangePasswordStep& step) {
  std::string out = "<p class=\"step\">Step 1 of 2 · Change password</p>\n";
  out += error_box(step.message);
  out += "<form method=\"post\" action=\"/oauth/authorize\" autocomplete=\"off\" id=\"form-password\">\n";
  hidden_input(out, "phase", "change_password");
  hidden_input(out, "setup_token", step.setup_token);
  out += hidden_auth_fields(params);
  out += "<label for=\"new_password\">New password</label>"
         "<input id=\"new_password\" name=\"new_password\" type=\"password\" required autocomplete=\"new-password\" "
         "minlength=\"10\"/>\n"
         "<label for=\"new_password_confirm\">Confirm new password</label>"
         "<input id=\"new_password_confirm\" name=\"new_password_confirm\" type=\"password\" required "
         "autocomplete=\"new-password\" minlength=\"10\"/>\n"
         "<div class=\"row\"><button type=\"submit\" class=\"btn primary\">Save and continue</button></div>\n"
         "</form>\n"
         "<p class=\"hint\">Choose a password only you know (min. 10 characters). You will enroll an authenticator "
         "app next.</p>\n";
  return out;
}

// Offers two ways to finish the same step: the passkey panel works through kEnrollScript and JSON
// posts, the authenticator panel through an ordinary form post. Both send the same setup_token.
std::string enroll_body(const PageParams& params, const EnrollSecondFactorStep& step) {
  std::string qr;
  // When no image can be made, qr stays empty and the person can still type in the manual secret
  // below, which is the same step.totp_secret.
  if (auto svg = totp_qr_svg(totp_uri(step.account_name, step.totp_secret))) {
    // The document's XML declaration has no place inside HTML.
    std::string_view image = *svg;
    // Cuts off whatever precedes the svg tag; if none is found, the image goes in whole. The view
    // points into svg, which ends with this block, so the bytes are copied into qr before then.
    if (auto pos = image.find("<svg"); pos != std::string_view::npos) image = image.substr(pos);
    qr = "<div class=\"qr\" role=\"img\" aria-label=\"Scan with authenticator app\" data-testid=\"totp-qr\">";
    qr += image;
    qr += "</div>\n";
  }
  std::string out = "<p class=\"step\">Set up 2FA · Required</p>\n";
  out += error_box(step.message);
  // The passkey panel starts open, and data-open and aria-expanded must agree on that: the style
  // follows the first, assistive technology the second. Each data-col has to equal its button's
  // data-enroll-toggle, or a click would close both panels.
  out += "<p class=\"hint\">Pick one method. Opening the other collapses this one.</p>\n"
         "<div class=\"factor2\" id=\"enroll-2fa-accordion\">\n"
         "<div class=\"factor2-col\" id=\"enroll-panel-passkey\" data-col=\"passkey\" data-open=\"true\">"
         "<button type=\"button\" class=\"factor2-head\" data-enroll-toggle=\"passkey\" aria-expanded=\"true\">"
         "<span>Option A · Passkey</span><span class=\"factor2-chevron\">&#9662;</span></button>\n"
         "<div class=\"factor2-body\"><p class=\"hint\">Touch ID, Windows Hello, or a security key. One tap next "
         "time.</p>"
         "<div class=\"row\"><button type=\"button\" class=\"btn primary\" id=\"btn-enroll-passkey\">Enroll "
         "passkey</button></div>"
         "<p class=\"err\" id=\"passkey-enroll-err\" role=\"alert\"></p></div>\n</div>\n"
         "<div class=\"factor2-col\" id=\"enroll-panel-totp\" data-col=\"totp\" data-open=\"false\">"
         "<button type=\"button\" class=\"factor2-head\" data-enroll-toggle=\"totp\" aria-expanded=\"false\">"
         "<span>Option B · Authenticator app</span><span class=\"factor2-chevron\">&#9662;</span></button>\n"
         "<div class=\"factor2-body\"><p class=\"hint\">Scan the QR code, or enter the secret manually, then confirm "
         "with a 6-digit code.</p>\n";
  out += qr;
  out += "<label>Manual secret</label><div class=\"secret\" id=\"totp-secret\">" + html_escape(step.totp_secret) +
         "</div>\n<form method=\"post\" action=\"/oauth/authorize\" autocomplete=\"off\" id=\"form-enroll\">\n";
  hidden_input(out, "phase", "enroll_totp");
  hidden_input(out, "setup_token", step.setup_token);
  out += hidden_auth_fields(params);
  out += "<label for=\"totp\">Authenticator code</label>"
         "<input id=\"totp\" name=\"totp\" inputmode=\"numeric\" pattern=\"[0-9]{6}\" maxlength=\"6\" "
         "placeholder=\"6-digit code\" autocomplete=\"one-time-code\" required/>\n"
         "<div class=\"row\"><button type=\"submit\" class=\"btn primary\">Confirm TOTP and continue</button></div>\n"
         "</form></div>\n</div>\n</div>\n"
         "<p class=\"hint\">2FA is required before access is granted.</p>\n<script>\n";
  out += kScriptHelpers;
  // The token needs two encodings: html_escape in the hidden input above, script_string in the
  // literals below. script_string gives only the content, so the quotes are added around it. The
  // start post reads the first constant and the finish post the second.
  const std::string token = script_string(step.setup_token);
  out += "const QM_SETUP_TOKEN=\"" + token + "\";\nconst QM_SETUP_TOKEN_AGAIN=\"" + token + "\";\n";
  out += kEnrollScript;
  out += "</script>\n";
  return out;
}

}  // namespace

// The view covers the parameter's single byte and is used up before c goes out of scope. One byte
// of a multi-byte UTF-8 character comes back unchanged.
std::string html_escape_char(char c) { return html_escape(std::string_view(&c, 1)); }

// Working byte by byte keeps UTF-8 intact, because the five characters are ASCII and never occur
// inside a multi-byte sequence. With both quotes escaped, the result fits text as well as
// attributes quoted either way. Escaping twice changes the result, since the ampersand of an
// entity is escaped again, so do it once, where the value is inserted.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title, subtitle and label are plain text and are escaped here. body_html is inserted as
// markup, so whoever builds it must already have escaped each value in it. Inside this function
// the client_label parameter hides the function of that name.
std::string render_page_shell(std::string_view title, std::string_view subtitle, std::string_view client_label,
                              std::string_view body_html) {
  // Encoded on the first call and reused by later ones; the language guarantees that concurrent
  // first calls initialize it only once.
  static const std::string logo = secrets::secrets_broker::base64_encode(http_transport::playground::mark_png());
  std::string out;
  // The 1024 bytes allow for the fixed markup and the labels. Longer text costs a reallocation and
  // nothing else.
  out.reserve(body_html.size() + kStyle.size() + logo.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n<title>";
  out += html_escape(title);
  out += " · Quillmere</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<main class=\"card\">\n<div class=\"brand\">\n<div class=\"brand-row\">"
         "<div class=\"mark\"><img width=\"36\" height=\"28\" alt=\"Quillmere\" src=\"data:image/png;base64,";
  out += logo;
  out += "\"/></div><p class=\"wordmark\">Quillmere</p></div>\n<div class=\"brand-titles\"><h1>";
  out += html_escape(title);
  out += "</h1><p class=\"sub\">";
  out += html_escape(subtitle);
  out += " <span class=\"client\">";
  out += html_escape(client_label);
  out += "</span></p></div>\n</div>\n";
  out += body_html;
  out += "</main>\n</body>\n</html>\n";
  return out;
}

// Only the sign-in step uses redirect_uri_checked, being the only one with Cancel buttons. The
// other two steps take everything they need from params and their own step data.
std::string render_authorize_page(const PageParams& params, const AuthorizePage& page, bool redirect_uri_checked) {
  const std::string label = client_label(params);
  if (const auto* step = std::get_if<SignInStep>(&page)) {
    const bool first_party = is_first_party(params);
    return render_page_shell("Sign in to Quillmere", first_party ? "Enter your work email" : "Authorize MCP access",
                             label, sign_in_body(params, *step, redirect_uri_checked));
  }
  // The subtitle's trailing dot separates it from the client label, which the shell prints right
  // after it.
  if (const auto* step = std::get_if<ChangePasswordStep>(&page))
    return render_page_shell("Choose your password", "Required on first use ·", label,
                             change_password_body(params, *step));
  // With the other two ruled out, this is the remaining step. A new alternative in AuthorizePage
  // needs its own branch above, or std::get throws std::bad_variant_access here.
  const auto& step = std::get<EnrollSecondFactorStep>(page);
  return render_page_shell("Enroll authenticator", "Required before access ·", label, enroll_body(params, step));
}

}  // namespace quillmere::host::local_oauth
