# ---------------------------------------------------------------------------------------------
# Proxy: one choice per installation, saved in the state, used by every later run and handed to
# the services. Uses the frame, private files (Save-State), collectors (Get-ServiceKeyPath) and
# the run's payload catalog.

# The proxy that the request names: the command line's, else the machine's WinHTTP setting
# (both read by the setup executable); nothing when it names none.
function Get-RequestProxy {
    param($Request)
    $given = $Request.PSObject.Properties['proxy']
    if ($null -eq $given) {
        return
    }
    $bypass = @()
    if ($null -ne $given.Value.PSObject.Properties['bypass']) {
        $bypass = @($given.Value.bypass | ForEach-Object { [string]$_ })
    }
    return [ordered]@{ source = [string]$given.Value.source; url = [string]$given.Value.url; bypass = [string[]]$bypass }
}

# The running account's own proxy (its Internet Options), resolved for the hosts this
# installation talks to (the server and the kind's archives): the address it takes them
# through, and those it reaches directly as the bypass list. Resolved once, by the account that
# installs; the tasks run as LocalSystem, whose own settings are not that account's.
function Get-AccountProxy {
    param([string]$AgentUrl)
    $destinations = New-Object 'System.Collections.Generic.List[System.Uri]'
    $destinations.Add((New-Object System.Uri($AgentUrl)))
    $kindEntry = $payloads.PSObject.Properties[$agent]
    if ($null -ne $kindEntry -and $kindEntry.Value -is [System.Management.Automation.PSCustomObject]) {
        foreach ($member in $kindEntry.Value.PSObject.Properties) {
            $archive = $null
            if ($member.Value -is [System.Management.Automation.PSCustomObject] -and $null -ne $member.Value.PSObject.Properties['url'] -and
                [System.Uri]::TryCreate([string]$member.Value.url, [System.UriKind]::Absolute, [ref]$archive)) {
                $destinations.Add($archive)
            }
        }
    }
    $accountProxy = [System.Net.WebRequest]::GetSystemWebProxy()
    $url = ''
    $bypass = New-Object 'System.Collections.Generic.List[string]'
    foreach ($destination in $destinations) {
        if ($null -eq $accountProxy -or $accountProxy.IsBypassed($destination)) {
            if (-not $bypass.Contains($destination.Host)) {
                $bypass.Add($destination.Host)
            }
            continue
        }
        $through = $accountProxy.GetProxy($destination)
        if ($url -eq '' -and $null -ne $through -and $through -ne $destination -and ($through.Scheme -eq 'http' -or $through.Scheme -eq 'https')) {
            # Scheme, host and port only: the agents get no user name or password.
            $url = $through.Scheme + '://' + $through.Host + ':' + $through.Port
        }
    }
    if ($url -eq '') {
        return [ordered]@{ source = 'none'; url = ''; bypass = [string[]]@() }
    }
    return [ordered]@{ source = 'system'; url = $url; bypass = [string[]]$bypass.ToArray() }
}

# The run's proxy, chosen before its first request: the one the request names replaces the
# choice saved at the installation; without one the saved choice holds, whichever account runs;
# only an installation without either chooses, from the running account's own proxy. A run
# without a server of its own (activation) keeps the system's default where nothing was saved.
function Select-Proxy {
    param($Request, [string]$AgentUrl, $State)
    $given = Get-RequestProxy $Request
    $saved = Get-SavedProxy $State
    if ($null -ne $given) {
        $network.Proxy = $given
        Use-Proxy $given
    } elseif ($null -ne $saved) {
        $network.Proxy = $saved
        Use-Proxy $saved -Saved
    } elseif (-not [string]::IsNullOrEmpty($AgentUrl)) {
        $network.Proxy = Get-AccountProxy $AgentUrl
        Use-Proxy $network.Proxy
    }
}

# The saved choice as a hashtable; nothing for a state from before the choice was saved.
function Get-SavedProxy {
    param($State)
    if ($null -eq $State -or -not $State.Contains('proxy') -or $null -eq $State['proxy']) {
        return
    }
    $saved = $State['proxy']
    if ($saved -is [System.Collections.IDictionary]) {
        return $saved
    }
    $bypass = @()
    if ($null -ne $saved.PSObject.Properties['bypass']) {
        $bypass = @($saved.bypass | ForEach-Object { [string]$_ })
    }
    return [ordered]@{ source = [string]$saved.source; url = [string]$saved.url; bypass = [string[]]$bypass }
}

# Keeps the installation's choice in the state, written only when it changed.
function Save-ProxyChoice {
    param([System.Collections.IDictionary]$State, [System.Collections.IDictionary]$Choice)
    $saved = Get-SavedProxy $State
    if ($null -ne $saved -and [string]$saved['source'] -ceq [string]$Choice['source'] -and
        [string]$saved['url'] -ceq [string]$Choice['url'] -and
        (@($saved['bypass']) -join ';') -ceq (@($Choice['bypass']) -join ';')) {
        return
    }
    $State['proxy'] = $Choice
    Save-State $State
}

# The script's own requests go through the choice, with the machine's credentials: an
# authenticating proxy answers 407 to requests without them.
function Use-Proxy {
    param([System.Collections.IDictionary]$Choice, [switch]$Saved)
    $url = [string]$Choice['url']
    if ([string]::IsNullOrEmpty($url)) {
        # A proxy without an address: every request goes direct.
        $proxy = New-Object System.Net.WebProxy
    } else {
        $proxy = New-Object System.Net.WebProxy($url)
        $patterns = New-Object 'System.Collections.Generic.List[string]'
        foreach ($entry in @($Choice['bypass'])) {
            if ([string]$entry -eq '<local>') {
                $proxy.BypassProxyOnLocal = $true
            } elseif (-not [string]::IsNullOrEmpty([string]$entry)) {
                # Matched against "scheme://host" or "scheme://host:port".
                $patterns.Add('^[a-z]+://' + [regex]::Escape([string]$entry).Replace('\*', '.*') + '(:[0-9]+)?$')
            }
        }
        $proxy.BypassList = $patterns.ToArray()
    }
    $proxy.Credentials = [System.Net.CredentialCache]::DefaultNetworkCredentials
    [System.Net.WebRequest]::DefaultWebProxy = $proxy
    if ($Saved) {
        if (-not [string]::IsNullOrEmpty($url)) {
            Write-Log ('Connecting through the proxy ' + $url + ' (saved at installation).')
        }
    } elseif (-not [string]::IsNullOrEmpty($url)) {
        Write-Log ('Connecting through the proxy ' + $url + ' (' + [string]$Choice['source'] + ').')
    } elseif ([string]$Choice['source'] -eq 'option') {
        Write-Log 'Connecting directly, without a proxy, as the command line asks.'
    }
}

# The choice in the form the agents take: the proxy URL, and the bypass list as NO_PROXY
# entries (host names, addresses and domain suffixes). What they cannot express goes through
# the proxy, and the log says so.
function Get-AgentProxy {
    param([System.Collections.IDictionary]$Choice)
    $entries = New-Object 'System.Collections.Generic.List[string]'
    $url = [string]$Choice['url']
    if (-not [string]::IsNullOrEmpty($url)) {
        foreach ($entry in @($Choice['bypass'])) {
            $text = [string]$entry
            if ($text.StartsWith('*.')) {
                $text = $text.Substring(1)
            }
            if ($text -cmatch '^\.?[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*(:[0-9]+)?\z' -or $text -cmatch '^\[[0-9A-Fa-f:.]+\](:[0-9]+)?\z') {
                $entries.Add($text)
            } elseif (-not [string]::IsNullOrEmpty($text)) {
                Write-Log ('The proxy bypass entry ' + [string]$entry + ' has no equivalent for the agent; its requests there go through the proxy.')
            }
        }
    }
    return @{ Url = $url; NoProxy = ($entries.ToArray() -join ',') }
}

# A service's environment: the lines of the named variables replaced by the given ones,
# unrelated lines kept; nothing is written where there was nothing and nothing comes. The key
# that Get-Item hands out is read-only; a second handle to it may write. The value goes through
# the key's own method: a command's parameters would reach module logging, and Telegraf's lines
# hold its credential.
function Set-ServiceEnvironment {
    param([string]$Names, [string[]]$NewLines)
    $key = Get-Item -LiteralPath (Get-ServiceKeyPath)
    $writable = $key.OpenSubKey('', $true)
    try {
        $lines = New-Object 'System.Collections.Generic.List[string]'
        $existing = $writable.GetValue('Environment')
        if ($null -ne $existing) {
            foreach ($line in @($existing)) {
                if ([string]$line -notmatch ('^(' + $Names + ')=')) {
                    $lines.Add([string]$line)
                }
            }
        }
        foreach ($line in @($NewLines)) {
            $lines.Add($line)
        }
        if ($null -ne $existing -or @($lines).Count -gt 0) {
            $writable.SetValue('Environment', [string[]]$lines.ToArray(), [Microsoft.Win32.RegistryValueKind]::MultiString)
        }
    } finally {
        $writable.Close()
        $key.Close()
    }
}

# A collector's proxy in its service environment, in Go's and Rust's usual variables.
function Set-ServiceProxyEnvironment {
    param([System.Collections.IDictionary]$AgentProxy)
    $lines = @()
    if (-not [string]::IsNullOrEmpty($AgentProxy.Url)) {
        $lines += 'HTTPS_PROXY=' + $AgentProxy.Url
        $lines += 'HTTP_PROXY=' + $AgentProxy.Url
        if (-not [string]::IsNullOrEmpty($AgentProxy.NoProxy)) {
            $lines += 'NO_PROXY=' + $AgentProxy.NoProxy
        }
    }
    Set-ServiceEnvironment 'HTTPS_PROXY|HTTP_PROXY|NO_PROXY' $lines
}

# Alloy's remotecfg block reads no proxy from the environment unless told: the proxy goes into
# the block itself, earlier proxy lines out. Other blocks are the server's to configure.
function Set-AlloyRemoteProxy {
    param([string]$Text, [System.Collections.IDictionary]$AgentProxy)
    $lines = New-Object 'System.Collections.Generic.List[string]'
    $found = $false
    $depth = 0
    foreach ($line in ($Text -split "`n")) {
        if ($depth -eq 0 -and -not $found -and $line -cmatch '^(\s*)remotecfg\s*\{\s*\r?$') {
            $found = $true
            $depth = 1
            $lines.Add($line)
            $indent = $Matches[1] + '  '
            if (-not [string]::IsNullOrEmpty($AgentProxy.Url)) {
                $lines.Add($indent + 'proxy_url = "' + $AgentProxy.Url + '"')
                if (-not [string]::IsNullOrEmpty($AgentProxy.NoProxy)) {
                    $lines.Add($indent + 'no_proxy = "' + $AgentProxy.NoProxy + '"')
                }
            }
            continue
        }
        if ($depth -gt 0) {
            if ($depth -eq 1 -and $line -cmatch '^\s*(proxy_url|no_proxy|proxy_from_environment)\s*=') {
                continue
            }
            # Braces inside strings do not count.
            $code = $line -creplace '"([^"\\]|\\.)*"', '""'
            $depth += @([regex]::Matches($code, '\{')).Count - @([regex]::Matches($code, '\}')).Count
            if ($depth -lt 0) {
                $depth = 0
            }
        }
        $lines.Add($line)
    }
    if (-not $found) {
        Write-Log 'The Alloy bootstrap has no remotecfg block; Alloy is given no proxy.'
    }
    return ($lines.ToArray() -join "`n")
}
