# ---------------------------------------------------------------------------------------------
# The payload: a kind's archive as the catalog names it, downloaded or taken from the cache,
# checked and unpacked into its version folder. Uses the frame, services, extraction, downloads.

function Get-Payload {
    param([string]$Kind)

    $arch = '__ARCH__'
    if ($Kind -eq 'vector' -or $Kind -eq 'alloy') {
        if ('__ARCH__' -eq 'arm64') {
            Write-Log ($label + ' uses its upstream x64 build through Windows 11 emulation.')
        }
        $arch = 'amd64'
    }
    $kindEntry = $payloads.$Kind
    $version = [string]$kindEntry.version
    $entry = $kindEntry.$arch
    $algorithm = $entry.algorithm
    $expected = $entry.hash
    # An unverified or malformed catalog digest must never let an archive through.
    if (-not (Test-Digest $algorithm $expected)) {
        throw ('The payload catalog has no valid checksum for ' + $Kind + ' ' + $version + ' (' + $arch + ').')
    }

    $archivePath = Join-Path $dataDir ($Kind + '-' + $version + '-' + $arch + '.zip')
    $cached = $false
    if (Test-Path -LiteralPath $archivePath -PathType Leaf) {
        $cached = ((Get-FileDigest $archivePath $algorithm) -eq $expected)
    }
    if (-not $cached) {
        Write-Log ('Downloading ' + $Kind + ' ' + $version + '...')
        $partialPath = $archivePath + '.partial'
        # A part that an earlier run kept serves only to resume this download; a download that
        # fails keeps or deletes its part itself. Whatever came, resumed or whole, the digest
        # decides on it, and it goes when it fails.
        Receive-Archive ([string]$entry.url) $partialPath ($Kind + ' ' + $version)
        try {
            $actual = Get-FileDigest $partialPath $algorithm
            if ($actual -ne $expected) {
                throw 'The downloaded archive failed checksum verification.'
            }
            Move-Item -LiteralPath $partialPath -Destination $archivePath -Force
        } finally {
            foreach ($leftover in @($partialPath, ($partialPath + '.json'))) {
                if (Test-Path -LiteralPath $leftover) {
                    Remove-Item -LiteralPath $leftover -Force -ErrorAction SilentlyContinue
                }
            }
        }
    }
    Write-Log 'Verified the archive checksum.'

    $versionDir = Join-Path $programDir $version
    if ($Kind -eq 'alloy') {
        $exeName = 'alloy-installer-windows-amd64.exe'
    } else {
        $exeName = $Kind + '.exe'
    }
    $stagingDir = Join-Path $dataDir 'extract'
    if (Test-Path -LiteralPath $stagingDir) {
        Remove-Tree $stagingDir
    }
    Expand-ZipArchive $archivePath $stagingDir

    if ($Kind -eq 'elastic-agent') {
        # The launcher sits at the top of the distribution folder; the versioned copy deeper
        # below its data folder does not count.
        $found = @(Get-ChildItem -LiteralPath $stagingDir -Directory -Force |
            ForEach-Object { Join-Path $_.FullName $exeName } |
            Where-Object { Test-Path -LiteralPath $_ -PathType Leaf })
    } else {
        $found = @(Get-ChildItem -LiteralPath $stagingDir -Recurse -File -Force |
            Where-Object { $_.Name -eq $exeName } |
            ForEach-Object { $_.FullName })
    }
    if (@($found).Count -ne 1) {
        throw 'The upstream archive does not contain exactly one agent executable.'
    }
    $match = [string]$found[0]
    $sourceDir = [System.IO.Path]::GetDirectoryName($match)

    New-Item -ItemType Directory -Path $versionDir -Force | Out-Null
    $target = Join-Path $versionDir $exeName
    if ($Kind -eq 'elastic-agent') {
        Copy-Directory $sourceDir $versionDir
    } else {
        $replace = $true
        if (Test-Path -LiteralPath $target -PathType Leaf) {
            $replace = ((Get-FileDigest $target 'SHA256') -ne (Get-FileDigest $match 'SHA256'))
        }
        if ($replace) {
            # A new version folder is staged while the running agent goes on; only the very file
            # that its service runs has to wait for the service's stop.
            if ($Kind -ne 'alloy' -and (Test-ServiceExists $serviceName) -and
                (Get-ServiceProgram $serviceName) -eq $target) {
                Stop-ServiceWithin $serviceName (Get-StopSeconds) -EndHungStart
            }
            Invoke-FileStep $target { Copy-Item -LiteralPath $match -Destination $target -Force }
        }
        foreach ($notice in @(Get-ChildItem -LiteralPath $stagingDir -Recurse -File -Force |
                Where-Object { $_.Name -match '^(LICENSE|NOTICE|COPYING)' })) {
            $noticeTarget = Join-Path $versionDir $notice.Name
            Invoke-FileStep $noticeTarget { Copy-Item -LiteralPath $notice.FullName -Destination $noticeTarget -Force }
        }
    }
    Remove-Tree $stagingDir
    return $target
}
