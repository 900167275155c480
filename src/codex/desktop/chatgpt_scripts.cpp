#include "codex/desktop/chatgpt_scripts.hpp"

namespace larkspan::codex_desktop {
namespace {

constexpr std::string_view kProcesses =
    "@(Get-Process -Name ChatGPT -ErrorAction SilentlyContinue | Where-Object { $_.Path -and "
    "$package.InstallLocation -and $_.Path.StartsWith($package.InstallLocation, "
    "[System.StringComparison]::OrdinalIgnoreCase) })";

constexpr std::string_view kProcessesMarker = "__CHATGPT_PROCESSES__";

// The two packages of the publisher, tried in this order; name, family name and
// publisher id must match exactly.
constexpr std::string_view kPackageLookup =
    "$package = $null; foreach ($name in @('OpenAI.Codex', 'OpenAI.ChatGPT-Desktop')) { $found = "
    "@(Get-AppxPackage -Name $name -ErrorAction SilentlyContinue | Where-Object { $_.Name -ceq $name -and "
    "$_.PackageFamilyName -ceq ($name + '_2p2nqsd0c76g0') -and $_.PublisherId -ceq '2p2nqsd0c76g0' }); if "
    "($found.Count -gt 0) { $package = $found[0]; break } }; if (-not $package) { exit 1 }; ";

// The manifest's application "App", else its first one; the AUMID from it.
constexpr std::string_view kApplicationPrelude =
    "$manifest = Get-AppxPackageManifest -Package $package.PackageFullName; $apps = "
    "@($manifest.Package.Applications.Application); $app = @($apps | Where-Object { [string]$_.Id -ceq 'App' "
    "}) "
    "| Select-Object -First 1; if (-not $app) { $app = $apps | Select-Object -First 1 }; $appId = ''; if "
    "($app) "
    "{ $appId = [string]$app.Id }; if ([string]::IsNullOrWhiteSpace($appId)) { exit 1 }; $aumid = "
    "$package.PackageFamilyName + '!' + $appId; ";

constexpr std::string_view kRunningBody =
    "$running = __CHATGPT_PROCESSES__; if ($running.Count -gt 0) { exit 0 } else { exit 2 }";

constexpr std::string_view kClosePart =
    "$running = __CHATGPT_PROCESSES__; foreach ($process in $running) { if ($process.MainWindowHandle -ne 0) "
    "{ "
    "[void]$process.CloseMainWindow() } }; $deadline = (Get-Date).AddSeconds(20); while ((Get-Date) -lt "
    "$deadline) { $running = __CHATGPT_PROCESSES__; if ($running.Count -eq 0) { break }; Start-Sleep "
    "-Milliseconds 250 }; if ($running.Count -gt 0) { exit 3 }; ";

// Runs after the package lookup and the application prelude ($package, $app, $appId,
// $aumid are set). The proxy arguments come from LARKSPAN_DESKTOP_PROXY_ARGS only.
constexpr std::string_view kLaunchScript = R"PS(
$exe = $null
if (-not [string]::IsNullOrWhiteSpace([string]$app.Executable)) { $exe = Join-Path $package.InstallLocation ([string]$app.Executable) }
$canStartDirectly = [bool]($exe -and (Test-Path -LiteralPath $exe -PathType Leaf))
$appDir = $null
$launchArgs = @()
if ($canStartDirectly) {
  $appDir = Split-Path -Parent $exe
  if ($env:LARKSPAN_DESKTOP_PROXY_ARGS) { foreach ($item in @($env:LARKSPAN_DESKTOP_PROXY_ARGS | ConvertFrom-Json)) { $launchArgs += [string]$item } }
}
function Write-LaunchFailure([string]$stage, [string]$detail) { [Console]::WriteLine(('{0} [{1}]: {2}' -f $stage, $exe, $detail)) }
function Wait-ChatGpt {
  $deadline = (Get-Date).AddSeconds(30)
  while ((Get-Date) -lt $deadline) {
    $running = __CHATGPT_PROCESSES__
    foreach ($process in $running) { if ($process.MainWindowHandle -ne 0) { return $true } }
    Start-Sleep -Milliseconds 250
  }
  Write-LaunchFailure 'Window check' 'ChatGPT did not open a window within 30 seconds.'
  return $false
}
function Start-Packaged {
  try { Start-Process -FilePath 'explorer.exe' -ArgumentList ('shell:AppsFolder\' + $aumid) | Out-Null }
  catch { Write-LaunchFailure 'Windows activation' $_.Exception.Message; return $false }
  return (Wait-ChatGpt)
}
function Start-Direct {
  if (-not $canStartDirectly) { Write-LaunchFailure 'Manifest executable' 'The executable does not exist.'; return $false }
  try {
    if ($launchArgs.Count -gt 0) { Start-Process -FilePath $exe -WorkingDirectory $appDir -ArgumentList $launchArgs | Out-Null }
    else { Start-Process -FilePath $exe -WorkingDirectory $appDir | Out-Null }
  } catch { Write-LaunchFailure 'Direct launch' $_.Exception.Message; return $false }
  return (Wait-ChatGpt)
}
function Start-ProxyPackaged {
  if (-not $canStartDirectly) { return $false }
  $resultDir = Join-Path ([System.IO.Path]::GetTempPath()) ('larkspan-launch-' + [guid]::NewGuid().ToString('N'))
  try {
    [void](New-Item -ItemType Directory -Path $resultDir)
    $acl = New-Object System.Security.AccessControl.DirectorySecurity
    $acl.SetAccessRuleProtection($true, $false)
    $user = [System.Security.Principal.WindowsIdentity]::GetCurrent().User
    $acl.AddAccessRule((New-Object System.Security.AccessControl.FileSystemAccessRule($user, 'FullControl', 'ContainerInherit,ObjectInherit', 'None', 'Allow')))
    Set-Acl -LiteralPath $resultDir -AclObject $acl
    $resultFile = Join-Path $resultDir 'result.txt'
    [System.IO.File]::WriteAllText($resultFile, '', (New-Object System.Text.UTF8Encoding($false)))
    $environment = [ordered]@{}
    foreach ($name in @('HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'NO_PROXY')) { $environment[$name] = [Environment]::GetEnvironmentVariable($name, 'Process') }
    $payload = [ordered]@{ executable = $exe; directory = $appDir; arguments = @($launchArgs); environment = $environment; result = $resultFile; deadline = [DateTime]::UtcNow.AddSeconds(20).ToString('o') } | ConvertTo-Json -Compress -Depth 4
    $payloadBase64 = [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes($payload))
    $helper = @'
$payload = [System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__PAYLOAD__')) | ConvertFrom-Json
$utf8 = New-Object System.Text.UTF8Encoding($false)
try {
  $ErrorActionPreference = 'Stop'
  if ([DateTime]::UtcNow -gt [DateTime]::Parse($payload.deadline, $null, [System.Globalization.DateTimeStyles]::RoundtripKind)) { throw 'Package launch expired before the helper started.' }
  foreach ($property in $payload.environment.PSObject.Properties) { [Environment]::SetEnvironmentVariable($property.Name, [string]$property.Value, 'Process') }
  $arguments = @($payload.arguments | ForEach-Object { [string]$_ })
  if ($arguments.Count -gt 0) { Start-Process -FilePath $payload.executable -WorkingDirectory $payload.directory -ArgumentList $arguments -NoNewWindow | Out-Null }
  else { Start-Process -FilePath $payload.executable -WorkingDirectory $payload.directory -NoNewWindow | Out-Null }
  [System.IO.File]::WriteAllText($payload.result, 'OK', $utf8)
} catch {
  [System.IO.File]::WriteAllText($payload.result, $_.Exception.Message, $utf8)
}
'@
    $helper = $helper.Replace('__PAYLOAD__', $payloadBase64)
    $encoded = [Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($helper))
    $powershell = (Get-Process -Id $PID).Path
    Invoke-CommandInDesktopPackage -PackageFamilyName $package.PackageFamilyName -AppId $appId -Command $powershell -Args ('-NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand ' + $encoded) -PreventBreakaway
    $result = ''
    $deadline = (Get-Date).AddSeconds(20)
    while ((Get-Date) -lt $deadline) {
      try { $result = ([System.IO.File]::ReadAllText($resultFile)).Trim() } catch { $result = '' }
      if ($result) { break }
      Start-Sleep -Milliseconds 100
    }
    if ($result -ne 'OK') {
      if (-not $result) { $result = 'Package helper did not finish within 20 seconds.' }
      Write-LaunchFailure 'Package launch' $result
      return $false
    }
    return (Wait-ChatGpt)
  } catch {
    Write-LaunchFailure 'Package launch' $_.Exception.Message
    return $false
  } finally {
    Remove-Item -LiteralPath $resultDir -Recurse -Force -ErrorAction SilentlyContinue
  }
}
)PS";

constexpr std::string_view kTailDirect =
    "if (Start-Packaged) { exit 0 }; if (Start-Direct) { exit 0 }; exit 4";

std::string with_processes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4 * kProcesses.size());
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(kProcessesMarker, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(kProcesses);
    from = at + kProcessesMarker.size();
  }
  out.append(text.substr(from));
  return out;
}

bool needs_application_id(ChatGptAppAction action) {
  return action == ChatGptAppAction::InstalledCheck || action == ChatGptAppAction::Launch ||
         action == ChatGptAppAction::Restart;
}

std::string action_body(ChatGptAppAction action, bool proxy_launch) {
  switch (action) {
    case ChatGptAppAction::InstalledCheck:
      return "exit 0";
    case ChatGptAppAction::RunningCheck:
      return with_processes(kRunningBody);
    case ChatGptAppAction::Launch:
      return chatgpt_launch_script(proxy_launch);
    case ChatGptAppAction::Restart:
      return close_part() + chatgpt_launch_script(proxy_launch);
    case ChatGptAppAction::Quit:
      return close_part() + "exit 0";
  }
  return "exit 0";
}

}  // namespace

std::string_view chatgpt_processes() { return kProcesses; }

std::string close_part() { return with_processes(kClosePart); }

std::string chatgpt_launch_script(bool proxy_launch) {
  std::string script = with_processes(kLaunchScript);
  if (proxy_launch) {
    // A running copy closes first so that the new one starts with the proxy arguments.
    script += "if ($canStartDirectly) { " + close_part() +
              "}; if (Start-Direct) { exit 0 }; if (Start-ProxyPackaged) { exit 0 }; exit 5";
  } else {
    script += kTailDirect;
  }
  return script;
}

std::string chatgpt_action_script(ChatGptAppAction action, bool proxy_launch) {
  std::string lookup(kPackageLookup);
  if (needs_application_id(action)) lookup += kApplicationPrelude;
  lookup += action_body(action, proxy_launch);
  return "[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false); $ErrorActionPreference = 'Stop'; try "
         "{ " +
         lookup +
         " } catch { [Console]::WriteLine('Windows package lookup: ' + $_.Exception.Message); exit 6 }";
}

}  // namespace larkspan::codex_desktop
