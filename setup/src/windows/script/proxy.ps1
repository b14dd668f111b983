# ---------------------------------------------------------------------------------------------
# Proxy: one choice per installation, saved in the state, used by every later run and handed to
# the services. Uses the frame, private files (Save-State) and collectors (Get-ServiceKeyPath).

# The installation's proxy as the state keeps it: the request's (the command line's, else the
# machine's WinHTTP setting), else the running account's own proxy for the server, else none.
function Get-ProxyChoice {
    param($Request, [string]$AgentUrl)
    $given = $Request.PSObject.Properties['proxy']
    if ($null -ne $given) {
        $bypass = @()
        if ($null -ne $given.Value.PSObject.Properties['bypass']) {
            $bypass = @($given.Value.bypass | ForEach-Object { [string]$_ })
        }
        return [ordered]@{ source = [string]$given.Value.source; url = [string]$given.Value.url; bypass = [string[]]$bypass }
    }
    $server = New-Object System.Uri($AgentUrl)
    $accountProxy = [System.Net.WebRequest]::GetSystemWebProxy()
    if ($null -ne $accountProxy -and -not $accountProxy.IsBypassed($server)) {
        $through = $accountProxy.GetProxy($server)
        if ($null -ne $through -and $through -ne $server -and ($through.Scheme -eq 'http' -or $through.Scheme -eq 'https')) {
            # Scheme, host and port only: the agents get no user name or password.
            return [ordered]@{ source = 'system'; url = ($through.Scheme + '://' + $through.Host + ':' + $through.Port); bypass = [string[]]@() }
        }
    }
    return [ordered]@{ source = 'none'; url = ''; bypass = [string[]]@() }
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
# authenticating proxy answers 407 to requests without them. The account's own proxy stays the
# system's object, which knows its configuration script and its bypass list.
function Use-Proxy {
    param([System.Collections.IDictionary]$Choice)
    $url = [string]$Choice['url']
    if ([string]$Choice['source'] -eq 'system') {
        $proxy = [System.Net.WebRequest]::GetSystemWebProxy()
    } elseif ([string]::IsNullOrEmpty($url)) {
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
    if (-not [string]::IsNullOrEmpty($url)) {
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
